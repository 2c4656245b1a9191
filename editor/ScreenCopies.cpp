// The framework's own switch for reaching its window system from outside its module.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "editor/ScreenCopies.h"

#if JUCE_LINUX || JUCE_BSD
#include <juce_events/native/juce_EventLoopInternal_linux.h>
#endif

namespace velto::ui
{
#if JUCE_LINUX || JUCE_BSD
namespace
{
::Display* windowSystemDisplay()
{
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    return windows != nullptr ? windows->getDisplay() : nullptr;
}

void sendCopiesToScreen()
{
    if (auto* display = windowSystemDisplay())
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xFlush (display);
    }
}
} // namespace

void paintPendingNow (juce::ComponentPeer& peer)
{
    auto* display = windowSystemDisplay();
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    const auto window = (::Window) peer.getNativeHandle();
    if (display != nullptr && windows->getNumPaintsPendingForWindow (window) > 0)
    {
        // The last copy is sent and done once the server has answered; its notice is then
        // waiting to be taken.
        {
            juce::XWindowSystemUtilities::ScopedXLock lock;
            juce::X11Symbols::getInstance()->xSync (display, False);
        }
        windows->processPendingPaintsForWindow (window);

        // The answer read the connection's other events too: they wait in the queue, where
        // nothing would look before the next bytes arrive.
        const auto connection = juce::X11Symbols::getInstance()->xConnectionNumber (display);
        juce::MessageManager::callAsync ([connection]
                                         { juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (connection); });
    }

    peer.performAnyPendingRepaintsNow();
    sendCopiesToScreen();
}

#else
void paintPendingNow (juce::ComponentPeer& peer)
{
    peer.performAnyPendingRepaintsNow();
}
#endif
} // namespace velto::ui
