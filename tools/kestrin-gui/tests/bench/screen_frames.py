#!/usr/bin/env python3
# Counts the frames that reach an X screen: the X server's Damage extension reports each change
# of the root window's contents (drawing into any window on it), and changes closer together than
# GAP_S are one frame (a frame may be drawn in several requests). Nothing else draws on the
# benchmark's own Xvfb, so on it these are the viewer's frames as they reach the screen.
#
#   DISPLAY=:N screen_frames.py SECONDS
#
# Prints "frames <n> <seconds>" after SECONDS (or on SIGTERM, with the time counted so far).
import ctypes
import ctypes.util
import select
import signal
import sys
import time

GAP_S = 0.004  # a burst of damage with no pause this long is one frame; frames at 60 Hz are 16.7 ms apart
REPORT_NON_EMPTY = 3  # XDamageReportNonEmpty: one event each time the damage goes from empty to not
DAMAGE_NOTIFY = 0


def main():
    seconds = float(sys.argv[1])
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    damage = ctypes.CDLL(ctypes.util.find_library("Xdamage"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                             ctypes.POINTER(ctypes.c_int)]
    damage.XDamageCreate.restype = ctypes.c_ulong
    damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
    damage.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]

    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("screen_frames: cannot open the display")
    event_base, error_base = ctypes.c_int(), ctypes.c_int()
    if not damage.XDamageQueryExtension(dpy, ctypes.byref(event_base), ctypes.byref(error_base)):
        sys.exit("screen_frames: the X server has no Damage extension")
    handle = damage.XDamageCreate(dpy, x11.XDefaultRootWindow(dpy), REPORT_NON_EMPTY)
    x11.XFlush(dpy)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    fd = x11.XConnectionNumber(dpy)
    event = (ctypes.c_long * 24)()  # an XEvent
    frames = 0
    last = float("-inf")
    start = time.monotonic()
    deadline = start + seconds
    while not stop:
        now = time.monotonic()
        if now >= deadline:
            break
        if x11.XPending(dpy) == 0:
            try:
                select.select([fd], [], [], deadline - now)
            except InterruptedError:
                pass
            continue
        x11.XNextEvent(dpy, event)
        if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] != event_base.value + DAMAGE_NOTIFY:
            continue
        damage.XDamageSubtract(dpy, handle, 0, 0)
        x11.XFlush(dpy)
        now = time.monotonic()
        if now - last > GAP_S:
            frames += 1
        last = now
    print(f"frames {frames} {time.monotonic() - start:.3f}", flush=True)


if __name__ == "__main__":
    main()
