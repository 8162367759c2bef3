/*
 * Reads and writes preferences as text rows of the settings table. The typed accessors convert
 * values to and from text and go through setting and set_setting, which take the store's lock
 * themselves and release it on return. None of these methods may therefore be called while a Lock
 * is held, and stored text is interpreted after the lock is gone. A missing row is no error: the
 * typed readers put a default in its place.
 */
#include "core/store/settings.h"

#include "core/base/url.h"
#include "core/store/store.h"

namespace tavelin::store {

namespace {

constexpr std::string_view search_engine_key = "search_engine";
constexpr std::string_view remote_suggestions_key = "remote_suggestions";
constexpr std::string_view adblock_enabled_key = "adblock_enabled";
constexpr std::string_view adblock_disabled_lists_key = "adblock_disabled_lists";
constexpr std::string_view restore_session_key = "restore_session";

}  // namespace

Result<std::optional<std::string>> Store::setting(std::string_view key)
{
    auto held = lock();
    // Declared after `held`, so on every return path it is destroyed before the lock is released.
    auto query = TRY(held.connection().cached("SELECT value FROM settings WHERE key = ?1"));
    TRY(query->bind(1, key));
    // No row gives nullopt, which callers can tell apart from a stored empty string.
    if (!TRY(query->step()))
        return std::nullopt;
    return query->column_text(0);
}

Result<void> Store::set_setting(std::string_view key, std::string_view value)
{
    auto held = lock();
    // The key is the table's primary key, so a second write replaces the value instead of adding a
    // row.
    auto upsert = TRY(held.connection().cached(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TRY(upsert->bind(1, key));
    TRY(upsert->bind(2, value));
    TRY(upsert->run());
    return {};
}

Result<std::string> Store::search_engine()
{
    // The fallback covers only an unset key; a database error is passed on by TRY.
    return TRY(setting(search_engine_key)).value_or(std::string(settings::builtin_search_engine));
}

Result<void> Store::set_search_engine(std::string_view prefix)
{
    auto parsed = base::parse_url(prefix);
    if (!parsed)
        return tl::unexpected(Error::invalid_input("search engine url: " + parsed.error().message));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return tl::unexpected(Error::invalid_input("search engine url must be http or https"));
    return set_setting(search_engine_key, prefix);
}

Result<std::string> Store::search_url(std::string_view query)
{
    return settings::search_url_with(TRY(search_engine()), query);
}

Result<bool> Store::boolean_setting(std::string_view key)
{
    const std::optional<std::string> stored = TRY(setting(key));
    // Unset reads true, but the comparison is exact: "TRUE", "1" and an empty string all read
    // false.
    return !stored || *stored == "true";
}

Result<void> Store::set_boolean_setting(std::string_view key, bool value)
{
    return set_setting(key, value ? "true" : "false");
}

Result<bool> Store::remote_suggestions_enabled()
{
    return boolean_setting(remote_suggestions_key);
}
Result<void> Store::set_remote_suggestions_enabled(bool enabled)
{
    return set_boolean_setting(remote_suggestions_key, enabled);
}
Result<bool> Store::adblock_enabled()
{
    return boolean_setting(adblock_enabled_key);
}
Result<void> Store::set_adblock_enabled(bool enabled)
{
    return set_boolean_setting(adblock_enabled_key, enabled);
}
Result<bool> Store::restore_session()
{
    return boolean_setting(restore_session_key);
}
Result<void> Store::set_restore_session(bool enabled)
{
    return set_boolean_setting(restore_session_key, enabled);
}

Result<std::vector<std::string>> Store::adblock_disabled_lists()
{
    const std::optional<std::string> stored = TRY(setting(adblock_disabled_lists_key));
    if (!stored)
        return std::vector<std::string>();
    return settings::read_disabled_lists(*stored);
}

Result<void> Store::set_adblock_disabled_lists(const std::vector<std::string>& names)
{
    // Replaces the whole stored list, so pass every name that is to stay disabled, not just a new
    // one.
    return set_setting(adblock_disabled_lists_key, settings::write_disabled_lists(names));
}

Result<bool> Store::adblock_list_enabled(std::string_view name)
{
    const std::vector<std::string> disabled = TRY(adblock_disabled_lists());
    // Names match exactly, case included: with ["a","b"] stored, "b" gives false while "B" and
    // unknown names give true.
    for (const auto& list : disabled)
        if (list == name)
            return false;
    return true;
}

}  // namespace tavelin::store
