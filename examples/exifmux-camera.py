#!/usr/bin/env python3
# exifmux-camera.py: the example camera application, in Python (PyGObject).
#
# A live test source stands in for the sensor; every frame is encoded by
# jpegenc, receives its EXIF block from exifmux and is written as a
# numbered JPEG. The camera's identity and settings are set through the
# GstTagSetter interface before the pipeline runs; while it streams, the
# position is changed with tag events sent into exifmux's sink pad, which
# the element takes in order with the frames. That needs no lock, so it is
# the way to change tags from Python (which cannot take GStreamer's object
# lock). The capture time comes from the pipeline clock
# (capture-time-from-clock): a pad probe cannot attach a reference timestamp
# meta from Python, as the buffer it sees is never writable there. A probe
# on exifmux's sink pad works out each frame's time the way the element
# does, for the lines printed.
#
# The plugin is found like any other: installed, or through GST_PLUGIN_PATH
# (for the build tree: GST_PLUGIN_PATH=build/src).
#
# Copyright (C) 2026 the exifmux authors. LGPL-2.1-or-later.

import argparse
import datetime
import os
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GObject, Gst  # noqa: E402


def uint_value(value):
    # exif-mux-exposure-mode is a guint: a bare Python int would become a
    # gint, and the element skips tags of the wrong type.
    v = GObject.Value(GObject.TYPE_UINT)
    v.set_uint(value)
    return v


def set_camera_tags(exif):
    """Identity and settings, set before streaming starts."""
    replace = Gst.TagMergeMode.REPLACE
    tags = [
        (Gst.TAG_DEVICE_MANUFACTURER, "NORVEX"),
        (Gst.TAG_DEVICE_MODEL, "Demo Camera"),
        (Gst.TAG_APPLICATION_NAME, "exifmux-camera.py"),
        (Gst.TAG_ARTIST, "Camera Platform Team"),
        (Gst.TAG_COPYRIGHT, "(c) 2026 the exifmux authors"),
        ("exif-mux-serial", "DEMO-000001"),
        ("exif-mux-exposure-mode", uint_value(0)),  # auto exposure
        ("capturing-white-balance", "auto"),
        ("capturing-metering-mode", "center-weighted-average"),
        ("capturing-focal-length", 4.2),
        ("capturing-flash-fired", False),
    ]
    for tag, value in tags:
        exif.add_tag_value(replace, tag, value)


def position_event(latitude, longitude, direction):
    """A tag event with a position: serialised with the frames."""
    tags = Gst.TagList.new_from_string(
        "taglist, geo-location-latitude=(double)%r, geo-location-longitude=(double)%r, "
        "geo-location-capture-direction=(double)%r" % (latitude, longitude, direction))
    return Gst.Event.new_tag(tags)


class CaptureTimes:
    """Each frame's capture time in UTC, by its PTS, as exifmux works it out
    under capture-time-from-clock: the frame's running time plus the base
    time is the moment on the pipeline clock, which the clock's distance
    from the real-time clock turns into UTC."""

    def __init__(self, exif):
        self.exif = exif
        self.lock = threading.Lock()
        self.utc_ns = {}
        exif.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.probe)

    def probe(self, pad, info):
        buffer = info.get_buffer()
        event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
        clock = self.exif.get_clock()
        if event is None or clock is None or buffer.pts == Gst.CLOCK_TIME_NONE:
            return Gst.PadProbeReturn.OK
        running = event.parse_segment().to_running_time(Gst.Format.TIME, buffer.pts)
        if running == Gst.CLOCK_TIME_NONE:
            return Gst.PadProbeReturn.OK
        age = clock.get_time() - (running + self.exif.get_base_time())
        with self.lock:
            self.utc_ns[buffer.pts] = time.time_ns() - age
        return Gst.PadProbeReturn.OK

    def take(self, pts):
        """The capture time of the frame of this PTS, in the C version's
        words: local time with milliseconds and zone, or "-"."""
        with self.lock:
            utc_ns = self.utc_ns.pop(pts, None)
        if utc_ns is None or utc_ns < 0:
            return "-"
        local = datetime.datetime.fromtimestamp(utc_ns // 1000000000).astimezone()
        return "%s.%03d %s" % (local.strftime("%Y-%m-%d %H:%M:%S"),
                               utc_ns // 1000000 % 1000, local.strftime("%z"))


def parse_args():
    parser = argparse.ArgumentParser(description="capture numbered JPEGs with EXIF")
    parser.add_argument("-n", "--frames", type=int, default=5, help="frames to capture (5)")
    parser.add_argument("-r", "--resolution", default="640x480", help="frame size (640x480)")
    parser.add_argument("-o", "--output", default="out", help="folder for the JPEGs (out)")
    parser.add_argument("-c", "--channel", type=int, default=1,
                        help="sensor channel for the exposure data, 0 to 2 (1)")
    parser.add_argument("--latitude", type=float, default=48.8583701,
                        help="latitude in degrees, -90 to 90, negative south (48.8583701)")
    parser.add_argument("--longitude", type=float, default=2.2944813,
                        help="longitude in degrees, -180 to 180, negative west (2.2944813)")
    parser.add_argument("--direction", type=float, default=90.0,
                        help="capture direction in degrees from north, 0 to 360 (90)")
    args = parser.parse_args()
    size = parse_size(args.resolution)
    # The same checks and words as the C version; written so that NaN is
    # refused too.
    if args.frames < 1:
        parser.error("--frames must be 1 or more, not %d" % args.frames)
    if not 0 <= args.channel <= 2:
        parser.error("--channel must be 0, 1 or 2, not %d" % args.channel)
    if size is None:
        parser.error("--resolution must be WxH, such as 640x480, not '%s'" % args.resolution)
    for name, value, low, high in (("latitude", args.latitude, -90, 90),
                                   ("longitude", args.longitude, -180, 180),
                                   ("direction", args.direction, 0, 360)):
        if not low <= value <= high:
            parser.error("--%s must be from %d to %d, not %g" % (name, low, high, value))
    return args, size[0], size[1]


def parse_size(text):
    """(width, height) of "WxH", each from 1 to 65535 (JPEG's largest), or None."""
    parts = text.split("x")
    if len(parts) != 2 or not all(p.isdigit() and p.isascii() for p in parts):
        return None
    width, height = int(parts[0]), int(parts[1])
    return (width, height) if 1 <= width <= 65535 and 1 <= height <= 65535 else None


def main():
    args, width, height = parse_args()
    Gst.init(None)
    if Gst.ElementFactory.find("exifmux") is None:
        print("exifmux not found: install the plugin, or point GST_PLUGIN_PATH at the "
              "folder that holds libgstexifmux.so (build/src)", file=sys.stderr)
        return 1
    os.makedirs(args.output, exist_ok=True)

    pipeline = Gst.parse_launch(
        "videotestsrc is-live=true num-buffers=%d pattern=smpte "
        "! video/x-raw,width=%d,height=%d,framerate=10/1 ! jpegenc "
        "! exifmux name=exif capture-time-from-clock=true "
        "! multifilesink name=sink post-messages=true" % (args.frames, width, height))
    exif = pipeline.get_by_name("exif")
    pipeline.get_by_name("sink").set_property(
        "location", os.path.join(args.output, "frame-%05d.jpg"))
    exif.set_property("channel", args.channel)
    exif.set_property("geolocation-valid-pos", True)
    exif.set_property("geolocation-valid-heading", True)
    set_camera_tags(exif)
    # Tag events then replace what is set (the default, KEEP, would keep the
    # first position for good).
    exif.set_tag_merge_mode(Gst.TagMergeMode.REPLACE)
    sink_pad = exif.get_static_pad("sink")
    times = CaptureTimes(exif)

    pipeline.set_state(Gst.State.PLAYING)
    bus = pipeline.get_bus()
    written = 0
    failed = False
    latitude, longitude, direction = args.latitude, args.longitude, args.direction
    # The first frame's position, then a new one after every frame written:
    # the camera moves north-east while it turns.
    sink_pad.send_event(position_event(latitude, longitude, direction))
    while True:
        msg = bus.timed_pop_filtered(
            Gst.CLOCK_TIME_NONE,
            Gst.MessageType.EOS | Gst.MessageType.ERROR | Gst.MessageType.WARNING
            | Gst.MessageType.ELEMENT)
        if msg.type == Gst.MessageType.ELEMENT:
            s = msg.get_structure()
            if s.has_name("GstMultiFileSink"):
                name = s.get_string("filename")
                _, pts = s.get_clock_time("timestamp")
                print("%s  %d bytes  captured %s" % (name, os.path.getsize(name),
                                                     times.take(pts)))
                written += 1
                latitude, longitude = latitude + 0.0001, longitude + 0.0001
                direction = (direction + 10.0) % 360.0
                sink_pad.send_event(position_event(latitude, longitude, direction))
        elif msg.type in (Gst.MessageType.WARNING, Gst.MessageType.ERROR):
            # As gst-launch-1.0 says them: a camera without its driver still
            # writes frames, but without exposure, and must say so.
            error = msg.type == Gst.MessageType.ERROR
            err, debug = msg.parse_error() if error else msg.parse_warning()
            print("%s: from element %s: %s" % ("ERROR" if error else "WARNING",
                                                msg.src.get_path_string(), err.message),
                  file=sys.stderr)
            if debug:
                print("Additional debug info:\n%s" % debug, file=sys.stderr)
            if error:
                failed = True
                break
        else:
            break
    pipeline.set_state(Gst.State.NULL)
    print("%d JPEG%s written to %s" % (written, "" if written == 1 else "s", args.output))
    return 1 if failed or written != args.frames else 0


if __name__ == "__main__":
    sys.exit(main())
