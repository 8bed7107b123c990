#!/usr/bin/env python3
# The per-frame meta from Python (PyGObject), where a custom meta's
# structure is a copy: exifmux's "add-frame-meta" action signal gives a
# buffer whose meta holds the values. Raw frames, each with its own
# position and lens, through videoconvert and jpegenc into exifmux; every
# frame's EXIF, read back with GStreamer's own EXIF parser, holds its own
# values. The buffer handed to the signal is left as it was.
#
# Copyright (C) 2027 the exifmux authors. LGPL-2.1-or-later.

import math
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstTag", "1.0")
from gi.repository import Gst, GstTag  # noqa: E402

FRAMES = 20
WIDTH, HEIGHT = 32, 24
META = "GstExifMuxFrameMeta"


def values_of(i):
    return {"geo-location-latitude": -30.0 - i * 0.01,
            "geo-location-longitude": 150.0 + i * 0.02,
            "LensModel": "lens %d" % i}


def exif_tags(jpeg):
    """The tags GStreamer's parser reads from the frame's EXIF segment."""
    at = 2
    while at + 4 <= len(jpeg) and jpeg[at] == 0xFF:
        length = jpeg[at + 2] << 8 | jpeg[at + 3]
        body = jpeg[at + 4:at + 2 + length]
        if jpeg[at + 1] == 0xE1 and body.startswith(b"Exif\0\0"):
            return GstTag.tag_list_from_exif_buffer_with_tiff_header(
                Gst.Buffer.new_wrapped(bytes(body[6:])))
        at += 2 + length
    return None


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "appsrc name=src format=time caps=video/x-raw,format=RGB,width=%d,height=%d,"
        "framerate=10/1 ! videoconvert ! jpegenc ! exifmux name=m geolocation-valid-pos=true "
        "! appsink name=sink sync=false wait-on-eos=false" % (WIDTH, HEIGHT))
    src, mux, sink = (pipeline.get_by_name(n) for n in ("src", "m", "sink"))
    pipeline.set_state(Gst.State.PLAYING)
    for i in range(FRAMES):
        raw = Gst.Buffer.new_wrapped(bytes([i * 10 % 256]) * (WIDTH * HEIGHT * 3))
        raw.pts = i * Gst.SECOND // 10
        values = Gst.Structure.new_empty("values")
        for name, value in values_of(i).items():
            values.set_value(name, value)
        tagged = mux.emit("add-frame-meta", raw, values)
        if tagged is None or tagged.get_custom_meta(META) is None:
            fail("frame %d: the signal gave no buffer with the meta" % i)
        if raw.get_custom_meta(META) is not None:
            fail("frame %d: the buffer handed in was changed" % i)
        src.emit("push-buffer", tagged)
    src.emit("end-of-stream")
    msg = pipeline.get_bus().timed_pop_filtered(
        30 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    if msg is None or msg.type != Gst.MessageType.EOS:
        fail("no end of stream: %s" % (msg.parse_error()[0].message if msg else "timeout"))

    seen = 0
    while True:
        sample = sink.emit("pull-sample")
        if sample is None:
            break
        buffer = sample.get_buffer()
        i = round(buffer.pts * 10 / Gst.SECOND)
        ok, info = buffer.map(Gst.MapFlags.READ)
        tags = exif_tags(bytes(info.data))
        buffer.unmap(info)
        if tags is None:
            fail("frame %d: no EXIF" % i)
        want = values_of(i)
        for name in ("geo-location-latitude", "geo-location-longitude"):
            found, got = tags.get_double(name)
            if not found or not math.isclose(got, want[name], abs_tol=1e-6):
                fail("frame %d: %s is %s, not %s" % (i, name, got if found else "missing",
                                                     want[name]))
        seen += 1
    pipeline.set_state(Gst.State.NULL)
    if seen != FRAMES:
        fail("%d frames out of %d" % (seen, FRAMES))
    print("%d frames, each with its own position" % seen)


if __name__ == "__main__":
    main()
