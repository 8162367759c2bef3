#pragma once
// The profile database of the process, as the user interface reaches it: one
// store over "{data}/profile.db", opened on first use, and `run`, the usual
// way to call it, which turns every failure into one log line (category
// "profile") and an absent result. The application makes one and passes it
// on.
//
// Threads: any thread; the opening happens once even when first uses race.

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "bindings_generated.h"
#include "core/base/log.h"

namespace tavelin::tabs {

class Profile {
public:
    Profile(std::filesystem::path dataDir, std::shared_ptr<base::Logger> logger);

    // The store, or nothing for the rest of the process when the first use
    // could not make the data folder (0700, with its parents) or open the
    // database; that failure is logged once: "could not open the profile
    // database: {what()}".
    [[nodiscard]] std::shared_ptr<bindings::TavelinStore> store();

    // Calls `body(store)` on this thread and gives its result; a body with no
    // result gives a present value on success. Nothing without a store (and
    // no log line); a throw logs "{what} failed: {what()}" and gives nothing.
    template <class Body>
    auto run(std::string_view what, Body&& body)
    {
        using Returned = std::invoke_result_t<Body&, bindings::TavelinStore&>;
        using Value = std::conditional_t<std::is_void_v<Returned>, std::monostate, Returned>;
        std::optional<Value> result;
        std::shared_ptr<bindings::TavelinStore> opened = store();
        if (!opened)
            return result;
        try {
            if constexpr (std::is_void_v<Returned>) {
                body(*opened);
                result.emplace();
            } else {
                result.emplace(body(*opened));
            }
        } catch (const std::exception& error) {
            failed(what, error);
        }
        return result;
    }

    [[nodiscard]] const std::filesystem::path& databasePath() const { return databasePath_; }

private:
    void failed(std::string_view what, const std::exception& error) const;

    const std::filesystem::path dataDir_;
    const std::filesystem::path databasePath_;
    const base::Log log_;
    std::once_flag opening_;
    std::shared_ptr<bindings::TavelinStore> store_;  // written once, under opening_
};

}  // namespace tavelin::tabs
