#pragma once
// The window shell lives on the main thread, the engine's user-interface
// thread; every entry point checks it, in every build, since a widget
// touched from another thread corrupts state far from the call.

#include <QCoreApplication>
#include <QThread>

namespace tavelin::shell {

inline void checkMainThread(const char* where)
{
    if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
        qFatal("%s used off the main thread", where);
}

}  // namespace tavelin::shell
