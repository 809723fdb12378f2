#include "x11_key_repeat.h"

#include <QGuiApplication>

#ifdef KVTRN5_HAVE_X11
#include <X11/XKBlib.h>
#endif

namespace kvtrn5 {

bool repeat_keys_as_presses_only() {
#ifdef KVTRN5_HAVE_X11
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->display() == nullptr) return false;
    // A setting of this client's connection: other programs keep theirs.
    Bool supported = False;
    return XkbSetDetectableAutoRepeat(x11->display(), True, &supported) && supported;
#else
    return false;
#endif
}

}  // namespace kvtrn5
