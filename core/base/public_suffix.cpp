/*
 * Answers public suffix questions from one libpsl list, loaded on first use; without a list, no
 * name is a suffix and no domain is found.
 */
#include "core/base/public_suffix.h"

#include <libpsl.h>

namespace tavelin::base {

namespace {

const psl_ctx_t* suffix_list()
{
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

}  // namespace

bool is_listed_public_suffix(const std::string& name)
{
    const psl_ctx_t* list = suffix_list();
    return list != nullptr && psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::optional<std::string_view> registrable_domain(const std::string& host)
{
    const psl_ctx_t* list = suffix_list();
    if (list == nullptr || host.empty())
        return std::nullopt;
    const char* found = psl_registrable_domain(list, host.c_str());
    if (found == nullptr)
        return std::nullopt;
    // libpsl returns a pointer into host's own buffer: for "a.b.example" the offset is 2, giving
    // "b.example". The view is valid only while host is unchanged.
    return std::string_view(host).substr(static_cast<std::size_t>(found - host.c_str()));
}

}  // namespace tavelin::base
