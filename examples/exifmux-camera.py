#!/usr/bin/env python3
# exifmux-camera.py: the example camera application, in Python (PyGObject).
#
# A live test source stands in for the sensor; the program takes each raw
# frame from it (appsink), gives it the position where a camera moving at
# --speed along --heading from the start point is at that frame's time, in
# exifmux's frame meta, and passes it on (appsrc) to jpegenc and exifmux;
# each frame is written as a numbered JPEG. PyGObject hands out a copy of
# a custom meta's structure, so the meta is attached through exifmux's
# "add-frame-meta" action signal, which gives back the buffer with the
# values in its meta. The camera's identity and settings are set through
# the GstTagSetter interface before the pipeline runs (a tag event would
# change them while it streams: Python cannot take GStreamer's object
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
import math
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


def set_camera_tags(exif, direction):
    """Identity, settings and the way the camera looks, set before streaming
    starts."""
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
        (Gst.TAG_GEO_LOCATION_CAPTURE_DIRECTION, direction),
    ]
    for tag, value in tags:
        exif.add_tag_value(replace, tag, value)


def position_at(args, seconds):
    """Where the camera is `seconds` after the start, on a sphere of the
    earth's mean radius, as the C version works it out."""
    radius, heading = 6371000.0, math.radians(args.heading)
    distance = args.speed * seconds
    latitude = args.latitude + math.degrees(distance * math.cos(heading) / radius)
    longitude = args.longitude + math.degrees(
        distance * math.sin(heading) / (radius * math.cos(math.radians(args.latitude))))
    return min(max(latitude, -90.0), 90.0), math.remainder(longitude, 360.0)


def capture(args, sensor, camera, exif):
    """The capture loop: each raw frame from the sensor, with its position
    in exifmux's frame meta, on to the encoder."""
    while True:
        sample = sensor.emit("pull-sample")
        if sample is None:
            break
        buffer = sample.get_buffer()
        latitude, longitude = position_at(args, buffer.pts / Gst.SECOND)
        values = Gst.Structure.new_empty("values")
        values.set_value(Gst.TAG_GEO_LOCATION_LATITUDE, latitude)
        values.set_value(Gst.TAG_GEO_LOCATION_LONGITUDE, longitude)
        values.set_value(Gst.TAG_GEO_LOCATION_MOVEMENT_SPEED, args.speed)
        values.set_value(Gst.TAG_GEO_LOCATION_MOVEMENT_DIRECTION, args.heading)
        # The sample's buffer is not writable: the signal gives a copy that
        # shares its memory, with the meta.
        camera.emit("push-buffer", exif.emit("add-frame-meta", buffer, values))
    camera.emit("end-of-stream")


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
                        help="capture direction in degrees from north, 0 up to 360 (90)")
    parser.add_argument("--speed", type=float, default=0.0,
                        help="speed the camera moves at from the start point, in m/s, "
                        "0 to 1000 (0)")
    parser.add_argument("--heading", type=float, default=0.0,
                        help="direction the camera moves in, in degrees from north, "
                        "0 up to 360 (0)")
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
    # Directions are below 360, as the element takes them.
    for name, value, low, high in (("latitude", args.latitude, -90, 90),
                                   ("longitude", args.longitude, -180, 180),
                                   ("direction", args.direction, 0, 360),
                                   ("speed", args.speed, 0, 1000),
                                   ("heading", args.heading, 0, 360)):
        if name in ("direction", "heading"):
            if not low <= value < high:
                parser.error("--%s must be from %d up to %d, not %g" % (name, low, high, value))
        elif not low <= value <= high:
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

    # The sensor's frames leave the pipeline for the capture loop and come
    # back with their values, on the same clock: their PTS stay those of
    # the moment they were captured. Neither sink waits for a first frame
    # before the pipeline plays (async=false): the file sink's first frame
    # comes through the capture loop, which the sensor's sink feeds only
    # once the pipeline plays.
    caps = "video/x-raw,format=I420,width=%d,height=%d,framerate=10/1" % (width, height)
    pipeline = Gst.parse_launch(
        "videotestsrc is-live=true num-buffers=%d pattern=smpte ! %s "
        "! appsink name=sensor sync=false async=false "
        "appsrc name=camera is-live=true format=time caps=%s ! jpegenc "
        "! exifmux name=exif capture-time-from-clock=true "
        "! multifilesink name=sink post-messages=true async=false" % (args.frames, caps, caps))
    exif = pipeline.get_by_name("exif")
    pipeline.get_by_name("sink").set_property(
        "location", os.path.join(args.output, "frame-%05d.jpg"))
    exif.set_property("channel", args.channel)
    exif.set_property("geolocation-valid-pos", True)
    exif.set_property("geolocation-valid-heading", True)
    set_camera_tags(exif, args.direction)
    times = CaptureTimes(exif)
    loop = threading.Thread(target=capture, args=(args, pipeline.get_by_name("sensor"),
                                                 pipeline.get_by_name("camera"), exif))

    pipeline.set_state(Gst.State.PLAYING)
    loop.start()
    bus = pipeline.get_bus()
    written = 0
    failed = False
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
    loop.join()
    print("%d JPEG%s written to %s" % (written, "" if written == 1 else "s", args.output))
    return 1 if failed or written != args.frames else 0


if __name__ == "__main__":
    sys.exit(main())
