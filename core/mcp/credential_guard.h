#pragma once
// The filled-credential guard: keeps the values the sign-in tool typed into a
// page out of what an agent can observe later. A screenshot or a wait for a
// selector is refused while a filled credential may still be on the page, and
// the snapshot learns which fields to redact. Every doubt hides.
//
// The guard only reads the tab's record (`McpService::recorded_fills`); the
// sign-in tool writes it. Call these from tool bodies on the core runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/runtime.h"
#include "core/mcp/failure.h"
#include "core/types/types.h"

namespace tavelin::mcp {

class McpService;

// The isolated world the sign-in work runs its page scripts in, and the
// object group its remote objects are put in.
inline constexpr std::string_view sign_in_world_name = "tavelin-login";

// A sign-in world created for one main-frame document.
struct SignInWorld {
    std::string loader_id;
    std::int64_t context_id = 0;

    friend bool operator==(const SignInWorld&, const SignInWorld&) = default;
};

// Owned by the caller of a scan (one snapshot, one screenshot, one whole
// wait) and lent to each scan: a world is reused while the main frame still
// shows the document it was made for. Starts empty.
using WorldCache = std::optional<SignInWorld>;

// The outcome of one scan.
struct CredentialScan {
    enum class Kind { nothing_recorded, cannot_tell, fields };

    Kind kind = Kind::cannot_tell;
    // For fields: backend node ids of the fields that may hold credentials,
    // each once in the order found; `holds` is true when a filled input is
    // still in the page or a listed text field is not empty.
    std::vector<std::int64_t> fields;
    bool holds = false;

    [[nodiscard]] static CredentialScan NothingRecorded() { return {Kind::nothing_recorded, {}, false}; }
    [[nodiscard]] static CredentialScan CannotTell() { return {Kind::cannot_tell, {}, false}; }
    [[nodiscard]] static CredentialScan Fields(std::vector<std::int64_t> fields, bool holds)
    {
        return {Kind::fields, std::move(fields), holds};
    }

    friend bool operator==(const CredentialScan&, const CredentialScan&) = default;
};

// Returns the backend node id of the remote object `object_id`: the DevTools
// failure, or none when the answer holds no integer id (negative ones
// included).
base::Task<Outcome<std::optional<std::int64_t>>> backend_node_of(const McpService& service, types::TabId tab,
                                                                 std::string object_id);

// Creates a new sign-in world in the tab's main frame `frame_id` and returns
// its execution context id; a DevTools failure comes back unchanged, an answer
// without an integer context id is Error "could not inspect the sign-in form".
base::Task<Outcome<std::int64_t>> isolated_world(const McpService& service, types::TabId tab, std::string frame_id);

// What one collection in a sign-in world found: the backend node ids of the
// fields that may hold credentials, each once in the order found, and
// whether a filled input is still in the page or a listed text field is not
// empty.
struct CredentialFields {
    std::vector<std::int64_t> fields;
    bool holds = false;

    friend bool operator==(const CredentialFields&, const CredentialFields&) = default;
};

// Whether the page shows a document in which the sign-in tool filled fields.
enum class SignInDocument { no, yes };

// Returns the fields of the main frame's document that may hold credentials,
// found in the sign-in world `context_id`: the inputs among `filled` (the
// record's backend node ids, inputs and forms) that are still connected, the
// inputs of those forms, every password input and, in a sign-in document,
// every text-type input. Nodes DevTools reports gone are skipped; any other
// failure or malformed answer is none (cannot tell). The remote objects it
// makes stay in the group "tavelin-login" for the caller to release.
// `service` must outlive the task; await it on the core runtime.
base::Task<std::optional<CredentialFields>> collect_credential_fields(const McpService& service, types::TabId tab,
                                                                      std::int64_t context_id,
                                                                      std::vector<std::int64_t> filled,
                                                                      SignInDocument document);

// Returns which fields of the tab's page may hold credentials the sign-in
// tool filled. A tab without a record answers NothingRecorded without any
// DevTools command; anything the guard cannot find out is CannotTell. Reuses
// the cached world while the main frame shows its document, else creates one
// and stores it in `cache`; releases the group "tavelin-login" after every
// collection. `service` and `cache` must outlive the task.
base::Task<CredentialScan> scan_credentials(const McpService& service, types::TabId tab, WorldCache& cache);

// Returns success when the page holds no credential the sign-in tool filled,
// else Denied "This page holds credentials tavelin filled, so {activity} is
// off. Submit the sign-in form or navigate away first." (also when the guard
// cannot tell). `activity` names what is refused, e.g. "taking a screenshot".
base::Task<Outcome<void>> refuse_if_holding_credentials(const McpService& service, types::TabId tab,
                                                        std::string activity, WorldCache& cache);

}  // namespace tavelin::mcp
