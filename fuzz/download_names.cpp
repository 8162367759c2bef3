// The downloads model's file name from any suggested name the engine passes
// on (a server's Content-Disposition, a URL's last segment): always one
// visible name inside the folder, and naming it again changes nothing.

#include <cstdint>

#include <QString>

#include "fuzz/check.h"
#include "ui/app/downloads/download_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString suggested = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString name = tavelin::downloads::DownloadManager::safeName(suggested);
    FUZZ_CHECK(!name.isEmpty(), "the name is not empty");
    FUZZ_CHECK(!name.contains(u'/'), "the name has no folder separator");
    FUZZ_CHECK(!name.startsWith(u'.'), "the name is not hidden, nor . or ..");
    FUZZ_CHECK(!name.contains(u':'), "the name has no colon");
    FUZZ_CHECK(name == name.trimmed(), "the name has no white space around it");
    FUZZ_CHECK(tavelin::downloads::DownloadManager::safeName(name) == name, "a safe name stays as it is");
    return 0;
}
