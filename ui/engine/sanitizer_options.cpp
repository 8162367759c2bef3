// Linked into every sanitized program that runs Qt WebEngine. The reports
// named here are Qt WebEngine's and fontconfig's own, never ours: the
// engine's page tear-down deletes through a base pointer of another size,
// and both libraries keep process-lifetime allocations they never free.

extern "C" {

const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

const char* __lsan_default_suppressions() { return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n"; }

}
