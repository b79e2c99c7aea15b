#!/usr/bin/env python3
"""Stands in for an XEmbed system tray: owns the screen's _NET_SYSTEM_TRAY_S<n> selection until it
is killed, so that a program looking for a tray finds one. Icons asking to dock are not embedded.

    fake_tray.py      (DISPLAY names the display; prints "ready" once the selection is owned)
"""
import ctypes
import ctypes.util
import signal
import sys


def main():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultScreen.argtypes = [ctypes.c_void_p]
    xlib.XRootWindow.restype = ctypes.c_ulong
    xlib.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_ulong]
    xlib.XGetSelectionOwner.restype = ctypes.c_ulong
    xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XFlush.argtypes = [ctypes.c_void_p]

    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    screen = xlib.XDefaultScreen(display)
    window = xlib.XCreateSimpleWindow(display, xlib.XRootWindow(display, screen), 0, 0, 1, 1, 0,
                                      0, 0)
    selection = xlib.XInternAtom(display, b"_NET_SYSTEM_TRAY_S%d" % screen, 0)
    xlib.XSetSelectionOwner(display, selection, window, 0)
    xlib.XFlush(display)
    if xlib.XGetSelectionOwner(display, selection) != window:
        sys.exit("cannot own the tray selection")
    print("ready", flush=True)
    signal.pause()


if __name__ == "__main__":
    main()
