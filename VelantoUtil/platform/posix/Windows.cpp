// Desktop windows, keys and the screen on Linux, through X11. Without a display (or without libX11) there are no
// windows. The X libraries are loaded at first use: the service needs them only while it
// raises a component's windows, and would otherwise map them for its whole life.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <png.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Each name listed here becomes both a pointer field of XLibraries and a binding step in x(), so a
// function is added to the table by adding it here and nowhere else.
#define VELANTO_X11_FUNCTIONS(F)                                                                   \
    F(XInitThreads)                                                                                \
    F(XOpenDisplay)                                                                                \
    F(XSetErrorHandler) F(XInternAtom) F(XGetWindowProperty) F(XFree) F(XQueryTree) F(XFetchName)  \
        F(XSendEvent) F(XRaiseWindow) F(XSync) F(XQueryKeymap) F(XKeysymToKeycode)             \
            F(XQueryPointer) F(XGetImage) F(XGetWindowAttributes)
#define VELANTO_XRES_FUNCTIONS(F)                                                                  \
    F(XResQueryExtension) F(XResQueryClientIds) F(XResGetClientPid) F(XResClientIdsDestroy)
#define VELANTO_XRANDR_FUNCTIONS(F) F(XRRGetMonitors) F(XRRFreeMonitors)

// Pointers are typed with decltype of the header's own declaration, so every call through x() is
// checked against the Xlib signature even though nothing links against the library.
struct XLibraries {
#define VELANTO_POINTER(name) decltype(&::name) name = nullptr;
    VELANTO_X11_FUNCTIONS(VELANTO_POINTER)
    VELANTO_XRES_FUNCTIONS(VELANTO_POINTER)
    VELANTO_XRANDR_FUNCTIONS(VELANTO_POINTER)
#undef VELANTO_POINTER
    bool core = false;      // every function of libX11 is bound
    bool resources = false; // and those of the X-Resource extension
    bool randr = false;     // and those of RandR (monitors)
};

// Built once by a function-local static, so concurrent first calls wait for one initialiser. Each
// group flag starts as whether its library opened and is then ANDed with every bind, so one
// missing symbol clears the whole group.
const XLibraries& x() {
    static const XLibraries loaded = [] {
        XLibraries lib;
        void* core = posix::openSystemLibrary("libX11.so.6");
        lib.core = core != nullptr;
// The bind sits left of &&, so every pointer is still looked up after an earlier one failed; only
// the flag records the failure.
#define VELANTO_BIND(name) lib.core = posix::bindFunction(core, #name, lib.name) && lib.core;
        VELANTO_X11_FUNCTIONS(VELANTO_BIND)
#undef VELANTO_BIND
        void* resources = posix::openSystemLibrary("libXRes.so.1");
        lib.resources = resources != nullptr;
#define VELANTO_BIND(name)                                                                         \
    lib.resources = posix::bindFunction(resources, #name, lib.name) && lib.resources;
        VELANTO_XRES_FUNCTIONS(VELANTO_BIND)
#undef VELANTO_BIND
        void* randr = posix::openSystemLibrary("libXrandr.so.2");
        lib.randr = randr != nullptr;
#define VELANTO_BIND(name) lib.randr = posix::bindFunction(randr, #name, lib.name) && lib.randr;
        VELANTO_XRANDR_FUNCTIONS(VELANTO_BIND)
#undef VELANTO_BIND
        return lib;
    }();
    return loaded;
}

// Serialises every use of the single shared connection; each public function here holds it for as
// long as it talks to the display.
std::mutex& displayMutex() {
    static std::mutex mutex;
    return mutex;
}

// Windows may vanish between listing and asking; such errors are not fatal.
int ignoreErrors(Display*, XErrorEvent*) {
    // Returning 0 lets the call that hit the error return its failure, instead of Xlib's default
    // handler ending the process.
    return 0;
}

// Opened once for the process: a failed open stays null and is never retried. XInitThreads runs
// before XOpenDisplay because Xlib needs it as the first call, and the error handler is installed
// process-wide only once a display exists.
Display* display() {
    static Display* connection = []() -> Display* {
        if (!x().core) return nullptr;
        x().XInitThreads();
        Display* opened = x().XOpenDisplay(nullptr);
        if (opened) x().XSetErrorHandler(ignoreErrors);
        return opened;
    }();
    return connection;
}

// Reads a single 32-bit item, such as a window's _NET_WM_PID of 1234 giving value 1234. With
// only_if_exists True an atom no client ever created is None, so the property cannot exist and no
// round trip is made.
bool cardinalProperty(Display* d, Window w, const char* name, unsigned long& value) {
    Atom atom = x().XInternAtom(d, name, True);
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (x().XGetWindowProperty(d, w, atom, 0, 1, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
        data && count == 1 && format == 32) {
        // Format-32 data comes back from Xlib as an array of long, so it is read as unsigned long
        // rather than 32 bits.
        value = *reinterpret_cast<unsigned long*>(data);
        found = true;
    }
    if (data) x().XFree(data);
    return found;
}

// A request of length 0 returns no data but still sets type, which is None exactly when the window
// lacks the property.
bool hasProperty(Display* d, Window w, Atom atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = x().XGetWindowProperty(d, w, atom, 0, 0, False, AnyPropertyType, &type, &format,
                                        &count, &after, &data) == Success &&
                 type != None;
    if (data) x().XFree(data);
    return found;
}

// The pid a client published in _NET_WM_PID is preferred; otherwise the X-Resource extension is
// asked which client owns the window's id. Returns 0 when neither answers; with several values the
// last positive pid wins.
int ownerOf(Display* d, Window w) {
    unsigned long pid = 0;
    if (cardinalProperty(d, w, "_NET_WM_PID", pid)) return static_cast<int>(pid);
    int event = 0, error = 0;
    if (!x().resources || !x().XResQueryExtension(d, &event, &error)) return 0;
    XResClientIdSpec spec;
    spec.client = w;
    spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* values = nullptr;
    int result = 0;
    if (x().XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            pid_t owner = x().XResGetClientPid(&values[i]);
            if (owner > 0) result = static_cast<int>(owner);
        }
        x().XResClientIdsDestroy(count, values);
    }
    return result;
}

// Under a window manager the application's window is the frame's child holding WM_STATE.
Window clientOf(Display* d, Window frame, Atom wmState, int depth) {
    if (wmState == None || hasProperty(d, frame, wmState)) return frame;
    if (depth == 0) return frame;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (x().XQueryTree(d, frame, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            Window client = clientOf(d, children[i], wmState, depth - 1);
            if (client != children[i] || hasProperty(d, children[i], wmState)) found = client;
        }
        if (children) x().XFree(children);
    }
    return found ? found : frame;
}

// A running EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root window, so its presence
// shows one is there.
bool windowManagerRuns(Display* d) {
    unsigned long check = 0;
    return cardinalProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", check);
}

} // namespace

// One entry per child of the root, in stacking order, whether mapped or not; pid is 0 where
// ownerOf finds none. out is cleared first, so a false return leaves it empty.
bool enumerateTopLevelWindows(std::vector<TopLevelWindow>& out) {
    out.clear();
    std::lock_guard<std::mutex> guard(displayMutex());
    Display* d = display();
    if (!d) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!x().XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
    // None when no client ever set WM_STATE; clientOf then returns each root child unchanged.
    const Atom wmState = x().XInternAtom(d, "WM_STATE", True);
    for (unsigned i = 0; i < count; ++i) {
        TopLevelWindow window;
        // Depth 2 reaches a client under a frame and one wrapper, e.g. root child, decoration
        // window, application window.
        window.handle = clientOf(d, children[i], wmState, 2);
        window.pid = ownerOf(d, static_cast<Window>(window.handle));
        out.push_back(window);
    }
    if (children) x().XFree(children);
    return true;
}

// _NET_WM_NAME is asked for as UTF-8 with a length of 512 32-bit units, so at most 2048 bytes are
// taken; format 8 makes count a byte count. An empty or missing result falls back to the legacy
// WM_NAME via XFetchName.
std::string windowTitle(WindowHandle window) {
    std::lock_guard<std::mutex> guard(displayMutex());
    Display* d = display();
    if (!d) return std::string();
    std::string title;
    Atom netName = x().XInternAtom(d, "_NET_WM_NAME", True);
    Atom utf8 = x().XInternAtom(d, "UTF8_STRING", True);
    if (netName != None && utf8 != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (x().XGetWindowProperty(d, static_cast<Window>(window), netName, 0, 512, False, utf8,
                                   &type, &format, &count, &after, &data) == Success &&
            data && format == 8)
            title.assign(reinterpret_cast<char*>(data), count);
        if (data) x().XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (x().XFetchName(d, static_cast<Window>(window), &name) && name) title = name;
        if (name) x().XFree(name);
    }
    return title;
}

// Returns true whenever a display exists; it does not confirm that the window was raised.
bool makeWindowTopmost(WindowHandle window) {
    std::lock_guard<std::mutex> guard(displayMutex());
    Display* d = display();
    if (!d) return false;
    const Window w = static_cast<Window>(window);
    // With a window manager the request goes to the root as a client message the manager
    // intercepts; without one, only the plain raise below is done.
    if (windowManagerRuns(d)) {
        XEvent event;
        std::memset(&event, 0, sizeof(event));
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        // False creates the atom if missing, so the message is always sent with a valid type.
        event.xclient.message_type = x().XInternAtom(d, "_NET_WM_STATE", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1; // _NET_WM_STATE_ADD
        event.xclient.data.l[1] =
            static_cast<long>(x().XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
        // Per EWMH, l[3] is the source indication, and 1 marks the request as coming from a normal
        // application.
        event.xclient.data.l[3] = 1;
        x().XSendEvent(d, DefaultRootWindow(d), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    x().XRaiseWindow(d, w);
    // Flushes and waits so the requests reach the server before the lock is released.
    x().XSync(d, False);
    return true;
}

namespace {

// Windows virtual-key codes and the X keys that are them. Letters, digits and function keys
// follow from their ranges.
struct VirtualKey {
    int code;
    KeySym symbol;
};
// Codes 0x10, 0x11 and 0x12 are mapped to the left keysym here; keyDown also checks the right-hand
// key for exactly these three.
constexpr VirtualKey kVirtualKeys[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab},       {0x0C, XK_Clear},    {0x0D, XK_Return},
    {0x10, XK_Shift_L},   {0x11, XK_Control_L}, {0x12, XK_Alt_L},    {0x13, XK_Pause},
    {0x14, XK_Caps_Lock}, {0x1B, XK_Escape},    {0x20, XK_space},    {0x21, XK_Prior},
    {0x22, XK_Next},      {0x23, XK_End},       {0x24, XK_Home},     {0x25, XK_Left},
    {0x26, XK_Up},        {0x27, XK_Right},     {0x28, XK_Down},     {0x2A, XK_Print},
    {0x2C, XK_Print},     {0x2D, XK_Insert},    {0x2E, XK_Delete},   {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},   {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add}, {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide}, {0x90, XK_Num_Lock}, {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L},   {0xA1, XK_Shift_R},   {0xA2, XK_Control_L}, {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},     {0xA5, XK_Alt_R},     {0xBA, XK_semicolon}, {0xBB, XK_equal},
    {0xBC, XK_comma},     {0xBD, XK_minus},     {0xBE, XK_period},   {0xBF, XK_slash},
    {0xC0, XK_grave},     {0xDB, XK_bracketleft}, {0xDC, XK_backslash}, {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},
};

// Ranges are tried before the table. For example 'C' (0x43) gives XK_a + 2, the lower-case c
// keysym; 0x72 gives XK_F1 + 2, F3; 0x87 is the last, F24.
KeySym symbolOf(int code) {
    if (code >= '0' && code <= '9') return XK_0 + (code - '0');
    if (code >= 'A' && code <= 'Z') return XK_a + (code - 'A');
    if (code >= 0x60 && code <= 0x69) return XK_KP_0 + (code - 0x60);
    if (code >= 0x70 && code <= 0x87) return XK_F1 + (code - 0x70);
    for (const auto& key : kVirtualKeys)
        if (key.code == code) return key.symbol;
    return NoSymbol;
}

// The keymap is 256 bits, one per keycode: keycode 38 is bit 6 of byte 4. Keycode 0 is what
// XKeysymToKeycode returns for an unmapped keysym, so it never counts as down.
bool keycodeDown(const char keys[32], KeyCode keycode) {
    return keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// One reading of the keyboard and the pointer's buttons.
struct KeyboardState {
    char keys[32] = {};
    unsigned int buttons = 0;
};

// The keymap read is unchecked; the result follows XQueryPointer, which is false when the pointer
// is on another screen.
bool readKeyboard(Display* d, KeyboardState& state) {
    Window root, child;
    int rootX, rootY, x0, y0;
    x().XQueryKeymap(d, state.keys);
    return x().XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x0, &y0,
                             &state.buttons) != 0;
}

bool keyDown(Display* d, const KeyboardState& state, int virtualKey) {
    // Mouse codes 1, 2 and 4 are left, right and middle, which X numbers as buttons 1, 3 and 2.
    if (virtualKey == 0x01) return (state.buttons & Button1Mask) != 0;
    if (virtualKey == 0x02) return (state.buttons & Button3Mask) != 0;
    if (virtualKey == 0x04) return (state.buttons & Button2Mask) != 0;
    const KeySym symbol = symbolOf(virtualKey);
    if (symbol == NoSymbol) return false;
    if (keycodeDown(state.keys, x().XKeysymToKeycode(d, symbol))) return true;
    // The generic modifier codes stand for either side.
    const KeySym right = symbol == XK_Shift_L && virtualKey == 0x10     ? XK_Shift_R
                         : symbol == XK_Control_L && virtualKey == 0x11 ? XK_Control_R
                         : symbol == XK_Alt_L && virtualKey == 0x12     ? XK_Alt_R
                                                                        : NoSymbol;
    return right != NoSymbol && keycodeDown(state.keys, x().XKeysymToKeycode(d, right));
}

} // namespace

// Codes outside 1..254 and a missing display both give false without touching the keymap.
bool isVirtualKeyDown(int virtualKey) {
    if (virtualKey < 1 || virtualKey > 254) return false;
    std::lock_guard<std::mutex> guard(displayMutex());
    Display* d = display();
    KeyboardState state;
    return d && readKeyboard(d, state) && keyDown(d, state, virtualKey);
}

// Ascending codes from one snapshot; a generic and a sided code can both appear, e.g. 0x10 and
// 0xA0 for the left Shift.
std::vector<int> virtualKeysDown() {
    std::vector<int> down;
    std::lock_guard<std::mutex> guard(displayMutex());
    Display* d = display();
    KeyboardState state;
    if (!d || !readKeyboard(d, state)) return down;
    for (int code = 1; code <= 254; ++code)
        if (keyDown(d, state, code)) down.push_back(code);
    return down;
}

// Pixels are copied under the display lock; libpng encodes afterwards outside it, so a slow file
// write never blocks other X users.
bool saveScreenAsPng(const std::string& path) {
    std::vector<unsigned char> rgb;
    unsigned width = 0, height = 0;
    {
        std::lock_guard<std::mutex> guard(displayMutex());
        Display* d = display();
        if (!d) return false;
        const Window root = DefaultRootWindow(d);
        XWindowAttributes attributes;
        if (!x().XGetWindowAttributes(d, root, &attributes)) return false;
        width = static_cast<unsigned>(attributes.width);
        height = static_cast<unsigned>(attributes.height);
        // The primary monitor's size (the first when none is marked), taken from the origin.
        if (x().randr) {
            int count = 0;
            // True asks for active monitors only; the result must be released with
            // XRRFreeMonitors.
            if (XRRMonitorInfo* monitors = x().XRRGetMonitors(d, root, True, &count)) {
                int chosen = -1;
                for (int i = 0; i < count && chosen < 0; ++i)
                    if (monitors[i].primary) chosen = i;
                if (chosen < 0 && count > 0) chosen = 0;
                if (chosen >= 0) {
                    width = std::min(width, static_cast<unsigned>(monitors[chosen].width));
                    height = std::min(height, static_cast<unsigned>(monitors[chosen].height));
                }
                x().XRRFreeMonitors(monitors);
            }
        }
        // ZPixmap returns packed pixels that XGetPixel reads with the image's own masks.
        XImage* image = x().XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!image) return false;
        // Counts trailing zero bits, e.g. 0xff0000 gives 16; a zero mask gives 0.
        auto shiftOf = [](unsigned long mask) {
            int shift = 0;
            while (mask && !(mask & 1)) mask >>= 1, ++shift;
            return shift;
        };
        const int red = shiftOf(image->red_mask), green = shiftOf(image->green_mask),
                  blue = shiftOf(image->blue_mask);
        rgb.resize(static_cast<std::size_t>(width) * height * 3);
        std::size_t at = 0;
        for (unsigned row = 0; row < height; ++row)
            for (unsigned column = 0; column < width; ++column) {
                const unsigned long pixel = XGetPixel(image, static_cast<int>(column), static_cast<int>(row));
                // Masking then shifting isolates one channel, e.g. with green mask 0x00ff00 bits 8
                // to 15 become the byte.
                rgb[at++] = static_cast<unsigned char>((pixel & image->red_mask) >> red);
                rgb[at++] = static_cast<unsigned char>((pixel & image->green_mask) >> green);
                rgb[at++] = static_cast<unsigned char>((pixel & image->blue_mask) >> blue);
            }
        // XGetPixel and XDestroyImage are Xlib macros calling through the image's own function
        // table, so they need no pointer in XLibraries.
        XDestroyImage(image);
    }
    // libpng, like the X libraries, is mapped only by a program that takes a picture.
    static void* library = posix::openSystemLibrary("libpng16.so.16");
    decltype(&::png_image_write_to_file) writeToFile = nullptr;
    decltype(&::png_image_free) release = nullptr;
    if (!posix::bindFunction(library, "png_image_write_to_file", writeToFile) ||
        !posix::bindFunction(library, "png_image_free", release))
        return false;
    // The simplified libpng API requires a zeroed png_image with version set before writing.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = PNG_FORMAT_RGB;
    const bool written =
        writeToFile(&png, path.c_str(), 0, rgb.data(), static_cast<png_int_32>(width * 3), nullptr) != 0;
    release(&png);
    return written;
}

} // namespace platform
