"""What a window manager's close button does: WM_DELETE_WINDOW sent to a window. (xdotool's
windowclose destroys the X window under the program instead, which no user can do.)

As a module: close_window(display_name, wid). As a command: x11_close.py WINDOW-ID (on $DISPLAY)."""

import ctypes
import os
import sys


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("message", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display_name, wid):
    """Raises RuntimeError when the display cannot be opened or the request cannot be sent."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError(f"cannot open the display {display_name}")
    try:
        event = _XEvent()
        event.message.type = 33  # ClientMessage
        event.message.window = int(wid)
        event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.message.format = 32
        event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.message.data[1] = 0  # CurrentTime
        if x11.XSendEvent(display, int(wid), 0, 0, ctypes.byref(event)) == 0:
            raise RuntimeError("the close request could not be sent")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


if __name__ == "__main__":
    try:
        close_window(os.environ["DISPLAY"], sys.argv[1])
    except (RuntimeError, KeyError, IndexError) as error:
        sys.exit(f"x11_close: {error}")
