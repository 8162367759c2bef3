/*
 * Holds the settings in members filled once from the store, so the getters do not touch it. A
 * setter changes the member first, which emits changed() if the value differs, and then writes to
 * the store if there is one.
 */
#include "ui/app/settings/settings_model.h"

#include "ui/app/common/main_thread.h"

namespace tavelin::settings {

namespace {

// The fallback serves both a null profile and a failed read, so the caller cannot tell them apart.
template <class T, class Read>
T readOr(tabs::Profile* profile, const char* what, Read read, T fallback)
{
    if (profile == nullptr)
        return fallback;
    auto value = profile->run(what, read);
    return value ? T(*value) : fallback;
}

}  // namespace

SettingsModel::SettingsModel(std::shared_ptr<tabs::Profile> profile) : profile_(std::move(profile))
{
    common::checkMainThread("SettingsModel");
    tabs::Profile* store = profile_.get();
    restoreSession_ = readOr(
        store, "reading the startup setting", [](bindings::TavelinStore& s) { return s.restoreSession(); }, true);
    // The fallback is the member's own initial value, the prefix of the first engine.
    searchEngine_ = readOr(
        store, "reading the search engine",
        [](bindings::TavelinStore& s) { return QString::fromStdString(s.searchEngine()); }, searchEngine_);
    remoteSuggestions_ = readOr(
        store, "reading the suggestions setting",
        [](bindings::TavelinStore& s) { return s.remoteSuggestionsEnabled(); }, true);
    adblock_ = readOr(
        store, "reading the ad blocking setting", [](bindings::TavelinStore& s) { return s.adblockEnabled(); }, true);
}

// The new value is in place before changed() goes out, so a slot that reads the getters sees it.
// Setting an equal value emits nothing.
template <class T>
void SettingsModel::assign(T& field, T value)
{
    common::checkMainThread("SettingsModel");
    if (field == value)
        return;
    field = std::move(value);
    emit changed();
}

void SettingsModel::setRestoreSession(bool on)
{
    assign(restoreSession_, on);
    if (profile_)
        profile_->run("saving the startup setting", [on](bindings::TavelinStore& s) { s.setRestoreSession(on); });
}

void SettingsModel::setSearchEngine(const QString& prefix)
{
    assign(searchEngine_, prefix);
    if (profile_)
        profile_->run("saving the search engine",
                      [text = prefix.toStdString()](bindings::TavelinStore& s) { s.setSearchEngine(text); });
}

void SettingsModel::setRemoteSuggestions(bool on)
{
    assign(remoteSuggestions_, on);
    if (profile_)
        profile_->run("saving the suggestions setting",
                      [on](bindings::TavelinStore& s) { s.setRemoteSuggestionsEnabled(on); });
}

void SettingsModel::setAdblock(bool on)
{
    assign(adblock_, on);
    if (profile_)
        profile_->run("saving the ad blocking setting", [on](bindings::TavelinStore& s) { s.setAdblockEnabled(on); });
    // Runs without a store as well, so the switch takes effect even when it cannot be kept.
    applyAdblock(adblock_);
}

}  // namespace tavelin::settings
