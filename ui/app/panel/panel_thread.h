#pragma once
// The agent panel's models live on the main thread; their entry points check
// it in every build, since their state is unguarded.

#include <QCoreApplication>
#include <QThread>

namespace tavelin::panel {

inline void checkMainThread(const char* where)
{
    if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
        qFatal("%s used off the main thread", where);
}

}  // namespace tavelin::panel
