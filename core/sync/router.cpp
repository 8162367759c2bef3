/*
 * Turns one HttpRequest into one HttpResponse in two steps. The first looks at the head alone,
 * checking the host, then the bearer token, then the route, and yields either a finished answer or
 * an Admitted with the route and the calling device. The second decodes the path parameters, reads
 * the body and calls the backend, the pairing or the device store, with ApiErrors turned into JSON
 * answers in one place. The methods are const and keep per-request state in their own coroutine
 * frames, so calls can overlap.
 */
#include "core/sync/router.h"

#include "core/base/text.h"
#include "core/scheduler/records.h"

namespace tavelin::sync {

namespace {

HttpResponse json_response(std::uint16_t status, std::string body)
{
    return HttpResponse{status, std::string("application/json"), std::nullopt, std::move(body), false};
}

HttpResponse empty_response(std::uint16_t status)
{
    return HttpResponse{status, std::nullopt, std::nullopt, {}, false};
}

// The records are already JSON text, so they are joined as they are: none gives [], two give
// [a,b].
template <class T>
std::string json_array(const std::vector<T>& records)
{
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i)
            out += ",";
        out += scheduler::to_json(records[i]);
    }
    return out + "]";
}

// Accepts 2 to 512 hex digits in pairs, so 1 to 256 whole bytes; an empty or odd-length token
// fails.
bool is_hex_token(std::string_view token)
{
    if (token.size() < 2 || token.size() > 512 || token.size() % 2 != 0)
        return false;
    for (char c : token)
        if (base::hex_digit_value(c) < 0)
            return false;
    return true;
}

}  // namespace

Router::Router(App app, boost::asio::ip::tcp::endpoint bound, base::Log log)
    : app_(std::move(app)), bound_(std::move(bound)), log_(std::move(log))
{
}

HttpResponse Router::refuse(const ApiError& error) const
{
    log_api_error(log_, error);
    return json_response(error.status, error_body(error));
}

// Takes the request by value because admit and answer only borrow it: this frame keeps it alive
// across both awaits.
base::Task<HttpResponse> Router::handle(HttpRequest request) const
{
    auto admission = co_await admit(request);
    if (auto* refused = std::get_if<HttpResponse>(&admission))
        co_return std::move(*refused);
    co_return co_await answer(request, std::get<Admitted>(admission));
}

// The order decides what a caller learns: one with an unknown token gets 401 even for a path that
// does not exist. The caller must keep the request alive until the task completes.
base::Task<Admission> Router::admit(const HttpRequest& request) const
{
    const bool head = request.method == "HEAD";
    auto fail = [&](const ApiError& error) {
        auto response = refuse(error);
        response.head = head;
        return Admission(std::move(response));
    };
    auto host = request_host(request.host, request.target, request.authority);
    if (!host || !host_matches(*host, bound_))
        co_return fail(ApiError::make(421, "wrong_host", "The Host header does not name this server"));
    auto path = std::string(target_path(request.target));
    std::optional<std::string> device;
    // The one exemption matches method and path exactly, so a GET of /v1/pair still needs a token.
    if (!(request.method == "POST" && path == "/v1/pair")) {
        auto token = bearer_token(request.authorization);
        if (!token)
            co_return fail(token.error());
        auto found = co_await authenticate(*app_.devices, std::move(*token));
        // Two layers: an error means the lookup itself failed and goes out as it is, while an
        // empty optional inside a good result means no device was found for the token.
        if (!found)
            co_return fail(found.error());
        if (!*found)
            co_return fail(ApiError::make(401, "unauthorized", "Missing or invalid bearer token"));
        device = std::move(*found);
    }
    auto route = find_route(request.method, path);
    // A wrong method gets a bare 405 listing the allowed ones; it does not pass through refuse, so
    // it has no JSON body.
    if (auto* refused = std::get_if<MethodNotAllowed>(&route)) {
        auto response = empty_response(405);
        response.allow = refused->allow;
        response.head = head;
        co_return Admission(std::move(response));
    }
    auto* matched = std::get_if<Matched>(&route);
    if (!matched)
        co_return fail(ApiError::make(404, "not_found", "Unknown endpoint"));
    co_return Admission(Admitted{std::move(*matched), std::move(device)});
}

base::Task<HttpResponse> Router::answer(const HttpRequest& request, const Admitted& admitted) const
{
    auto answered = co_await dispatch(request, admitted.matched, admitted.device);
    auto response = answered ? std::move(*answered) : refuse(answered.error());
    response.head = request.method == "HEAD";
    co_return response;
}

base::Task<ApiResult<HttpResponse>> Router::dispatch(const HttpRequest& request, const Matched& matched,
                                                     const std::optional<std::string>& device) const
{
    // Path parameters first; all but the screenshot index must be UTF-8.
    std::vector<std::string> params;
    for (std::size_t i = 0; i < matched.params.size(); ++i) {
        auto decoded = decode_segment(matched.params[i]);
        // A segment that does not decode is 400 either way: an ApiError, hence JSON, for the
        // screenshot route, and plain text returned as a finished response for the others.
        if (!decoded && matched.route == Route::screenshot) {
            co_return tl::unexpected(ApiError::make(400, "bad_input", std::string(invalid_segment_text)));
        }
        if (!decoded)
            co_return HttpResponse{400, std::string("text/plain; charset=utf-8"), std::nullopt,
                                   std::string(invalid_segment_text), false};
        params.push_back(std::move(*decoded));
    }
    auto& backend = *app_.backend;
    // The cases index params unchecked, so the route table must capture as many segments as a case
    // reads: two for the screenshot, one for a run.
    switch (matched.route) {
    case Route::pair: {
        CO_TRY(auto input, read_pair_input(request.body));
        CO_TRY(auto paired,
               co_await app_.pairing->exchange(*app_.devices, std::move(input.code), std::move(input.device_name)));
        co_return json_response(200, to_json(paired));
    }
    case Route::routines: {
        CO_TRY(auto routines, co_await backend.list_routines());
        co_return json_response(200, json_array(routines));
    }
    case Route::run_routine: {
        CO_TRY(auto run, co_await backend.run_routine(params[0]));
        co_return json_response(202, scheduler::to_json(run));
    }
    case Route::enable: {
        CO_TRY(auto enabled, read_enabled(request.body));
        CO_TRY(auto routine, co_await backend.set_routine_enabled(params[0], enabled));
        co_return json_response(200, scheduler::to_json(routine));
    }
    case Route::runs: {
        CO_TRY(auto query, read_runs_query(target_query(request.target)));
        CO_TRY(auto runs, co_await backend.list_runs(std::move(query)));
        co_return json_response(200, json_array(runs));
    }
    case Route::run: {
        CO_TRY(auto run, co_await backend.get_run(params[0]));
        co_return json_response(200, scheduler::to_json(run));
    }
    case Route::cancel: {
        CO_TRY(auto run, co_await backend.cancel_run(params[0]));
        co_return json_response(200, scheduler::to_json(run));
    }
    case Route::screenshot: {
        CO_TRY(auto index, read_index(params[1]));
        CO_TRY(auto png, co_await backend.screenshot_png(params[0], index));
        co_return HttpResponse{200, std::string("image/png"), std::nullopt, std::string(png.begin(), png.end()), false};
    }
    case Route::approvals: {
        CO_TRY(auto approvals, co_await backend.list_approvals());
        co_return json_response(200, json_array(approvals));
    }
    case Route::answer: {
        CO_TRY(auto approve, read_answer(request.body));
        CO_TRY(auto pending, co_await backend.list_approvals());
        // Login approvals are turned away here before anything is changed. An id not in the
        // pending list passes through, leaving the backend to decide its answer.
        for (const auto& approval : pending)
            if (approval.id == params[0] && approval.kind == types::ApprovalKind::Login)
                co_return tl::unexpected(
                    ApiError::make(409, "answer_on_mac", "Sign-in approvals can only be answered on the computer"));
        CO_TRY(co_await backend.answer_approval(params[0], approve));
        co_return empty_response(204);
    }
    case Route::register_apns: {
        CO_TRY(auto registration, read_registration(request.body));
        if (!is_hex_token(registration.token))
            co_return tl::unexpected(ApiError::make(400, "bad_input", "Invalid APNs token"));
        // device has a value here: admit leaves it empty only for POST /v1/pair.
        CO_TRY(co_await app_.devices->set_apns(*device, std::move(registration.token), registration.environment));
        co_return empty_response(204);
    }
    case Route::unpair: {
        // The device to remove is the one the token identified, so a caller can unpair only
        // itself.
        CO_TRY(co_await app_.devices->remove(*device));
        co_return empty_response(204);
    }
    case Route::health: {
        CO_TRY(auto health, co_await backend.health());
        CO_TRY(auto devices, co_await app_.devices->snapshot());
        // Whatever count the backend gave is overwritten with the device store's.
        health.paired_devices = devices->size();
        co_return json_response(200, to_json(health));
    }
    }
    co_return tl::unexpected(ApiError::make(404, "not_found", "Unknown endpoint"));
}

}  // namespace tavelin::sync
