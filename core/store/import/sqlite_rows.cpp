/*
 * Turns unexpected column types and SQLite failures into Read errors that name the file, so that a
 * reader can stop at a bad value instead of using a silently converted one.
 */
#include "core/store/import/sqlite_rows.h"

#include <algorithm>

namespace tavelin::store::import {

Result<void> check_column_types(const sqlite::Statement& row, int first, std::initializer_list<ColumnRule> rules,
                                const std::filesystem::path& file)
{
    int index = first;
    for (const ColumnRule& rule : rules) {
        // Rules and columns advance together: with `first` 3, the second rule checks column 4.
        const std::string type = row.column_text(index++);
        if (std::find(rule.types.begin(), rule.types.end(), type) != rule.types.end())
            continue;
        std::string message(rule.name);
        message += " holds a value of type ";
        message += type;
        return tl::unexpected(Error::read(file.string(), std::move(message)));
    }
    return {};
}

Error read_failure(const std::filesystem::path& file, const sqlite::Error& error)
{
    return Error::read(file.string(), error.message);
}

}  // namespace tavelin::store::import
