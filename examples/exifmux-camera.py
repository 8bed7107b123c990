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
# meta from Python, as the buffer it sees is never writable there.
#
# The plugin is found like any other: installed, or through GST_PLUGIN_PATH
# (for the build tree: GST_PLUGIN_PATH=build/src).
#
# Copyright (C) 2026 the exifmux authors. LGPL-2.1-or-later.

import argparse
import os
import sys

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


def parse_args():
    parser = argparse.ArgumentParser(description="capture numbered JPEGs with EXIF")
    parser.add_argument("-n", "--frames", type=int, default=5, help="frames to capture (5)")
    parser.add_argument("-r", "--resolution", default="640x480", help="frame size (640x480)")
    parser.add_argument("-o", "--output", default="out", help="folder for the JPEGs (out)")
    parser.add_argument("-c", "--channel", type=int, default=1,
                        help="sensor channel for the exposure data, 0 to 2 (1)")
    parser.add_argument("--latitude", type=float, default=48.8583701)
    parser.add_argument("--longitude", type=float, default=2.2944813)
    parser.add_argument("--direction", type=float, default=90.0)
    args = parser.parse_args()
    try:
        width, height = (int(x) for x in args.resolution.split("x"))
    except ValueError:
        width = height = 0
    if args.frames < 1 or args.channel < 0 or width < 1 or height < 1:
        parser.error("need --frames >= 1, --channel >= 0 and --resolution WxH")
    return args, width, height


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
            Gst.MessageType.EOS | Gst.MessageType.ERROR | Gst.MessageType.ELEMENT)
        if msg.type == Gst.MessageType.ELEMENT:
            s = msg.get_structure()
            if s.has_name("GstMultiFileSink"):
                name = s.get_string("filename")
                print("%s  %d bytes" % (name, os.path.getsize(name)))
                written += 1
                latitude, longitude = latitude + 0.0001, longitude + 0.0001
                direction = (direction + 10.0) % 360.0
                sink_pad.send_event(position_event(latitude, longitude, direction))
        elif msg.type == Gst.MessageType.ERROR:
            err, debug = msg.parse_error()
            print("error from %s: %s\n%s" % (msg.src.get_name(), err.message, debug or ""),
                  file=sys.stderr)
            failed = True
            break
        else:
            break
    pipeline.set_state(Gst.State.NULL)
    print("%d JPEG%s written to %s" % (written, "" if written == 1 else "s", args.output))
    return 1 if failed or written != args.frames else 0


if __name__ == "__main__":
    sys.exit(main())
