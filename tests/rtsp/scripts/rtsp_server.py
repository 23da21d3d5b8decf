#!/usr/bin/python3
"""gst-rtsp-server on loopback for the RTSP tests.

Serves one mount (default /test) on 127.0.0.1 and a port the system picks, then prints
"READY <port>" on standard output. Options:
  --address A                                another loopback address (127.x.y.z) to serve on
  --media   h264 | h265 | jpeg | h264+pcmu   what the mount streams (a live test pattern)
  --auth    none | basic | digest | both     the schemes the server asks for
  --user / --password                        the one account allowed to play the mount
  --size WxH                                 picture size
  --rate N                                   pictures a second of the test pattern (10)
  --file PATH                                stream the video of a Matroska file instead of the
                                             test pattern, at its own pace (codec as --media)
  --session-timeout N                        announce and enforce an N-second session time-out
  --audio-file PATH                          with --file and +pcmu: the audio track from a
                                             mu-law WAV file
RTSP over HTTP (GET and POST paired by x-sessioncookie) is served on the same port.
It runs until killed.
"""
import argparse
import ctypes
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 threads=1 ! rtph264pay name=pay0 pt=96 config-interval=1",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph265pay name=pay0 pt=96 config-interval=1",
    "jpeg": "jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26",
}


PARSE = {"h264": "h264parse", "h265": "h265parse", "jpeg": "jpegparse"}


def file_launch_line(media, path, audio_path=""):
    video, _, audio = media.partition("+")
    pay = VIDEO[video].rpartition("! ")[2]
    line = "( filesrc location=%s ! matroskademux ! %s ! %s" % (path, PARSE[video], pay)
    if audio == "pcmu" and audio_path:
        line += " filesrc location=%s ! wavparse ! rtppcmupay name=pay1 pt=0" % audio_path
    return line + " )"


def launch_line(media, width, height, rate=10):
    video, _, audio = media.partition("+")
    line = ("( videotestsrc is-live=true ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! %s"
            % (width, height, rate, VIDEO[video]))
    if audio == "pcmu":
        line += " audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0"
    return line + " )"


def set_supported_methods(auth, methods):
    # The methods are a bit set in C, but the binding types them as a single enum value, so
    # Basic and Digest together can only be set through the C call.
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    lib = ctypes.CDLL("libgstrtspserver-1.0.so.0")
    lib.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.gst_rtsp_auth_set_supported_methods(get_pointer(auth.__gpointer__, None), methods)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--media", default="h264")
    ap.add_argument("--auth", default="none", choices=["none", "basic", "digest", "both"])
    ap.add_argument("--user", default="alice")
    ap.add_argument("--password", default="s3cret")
    ap.add_argument("--mount", default="/test")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--size", default="320x240")
    ap.add_argument("--file", default="")
    ap.add_argument("--rate", type=int, default=10)
    ap.add_argument("--audio-file", default="")
    ap.add_argument("--session-timeout", type=int, default=0)
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    if not args.address.startswith("127."):
        sys.exit("only loopback addresses")
    server.set_address(args.address)
    server.set_service("0")

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(file_launch_line(args.media, args.file, args.audio_file) if args.file
                       else launch_line(args.media, width, height, args.rate))
    factory.set_shared(True)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        methods = 0
        if args.auth in ("basic", "both"):
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            methods |= int(GstRtsp.RTSPAuthMethod.BASIC)
        if args.auth in ("digest", "both"):
            auth.add_digest(args.user, args.password, token)
            methods |= int(GstRtsp.RTSPAuthMethod.DIGEST)
        set_supported_methods(auth, methods)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.new_from_string(
            "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))

    if args.session_timeout:
        def on_client(_server, client):
            client.connect("new-session", lambda _c, session: session.set_timeout(args.session_timeout))

        server.connect("client-connected", on_client)
        pool = server.get_session_pool()

        # The pool removes expired sessions only when asked to.
        def cleanup():
            pool.cleanup()
            return True

        GLib.timeout_add(100, cleanup)

    server.get_mount_points().add_factory(args.mount, factory)
    if server.attach(None) == 0:
        print("FAILED attach", flush=True)
        return 1
    print("READY %d" % server.get_bound_port(), flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
