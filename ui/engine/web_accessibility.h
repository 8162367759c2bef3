#pragma once
// Web content reaches assistive technology on Linux only when the engine is
// told so before it makes its first profile
// (QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY), and exposing pages costs time on
// every page: so it is turned on only while an assistive technology is
// active, as the desktop's accessibility bus says.
//
// Threads: main thread, once the application object exists.

class QDBusConnection;

namespace tavelin::engine {

// True when `bus` (the session bus) has the accessibility bus's service and
// that reports accessibility or a screen reader enabled. False without a bus,
// without the service, or without an answer within `timeoutMs`; the service
// is never started by asking.
[[nodiscard]] bool assistiveTechnologyActive(const QDBusConnection& bus, int timeoutMs);

}  // namespace tavelin::engine
