#pragma once
// What the phone server's routes run over: the routines, the pairing state
// and the paired devices. Plain data; each part serves any thread.

#include <memory>

#include "core/sync/auth.h"
#include "core/sync/routines.h"

namespace tavelin::sync {

struct App {
    std::shared_ptr<SyncBackend> backend;
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<DeviceStore> devices;
};

}  // namespace tavelin::sync
