/*
 * Builds a LIKE filter in two halves that must agree: the clauses name parameters 1 to count, and
 * the binding fills those numbers.
 */
#include "core/store/sql_terms.h"

namespace tavelin::store {

std::string like_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // For example, 50%_a becomes 50\%\_a.
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

void append_term_clauses(std::string& sql, std::size_t count)
{
    for (std::size_t i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        // Both LIKEs share one parameter; the leading AND needs a condition before it.
        sql += " AND (url LIKE ?" + n + " ESCAPE '\\' OR title LIKE ?" + n + " ESCAPE '\\')";
    }
}

Result<void> bind_terms(sqlite::Statement& statement, const std::vector<std::string>& terms)
{
    for (std::size_t i = 0; i < terms.size(); ++i) {
        std::string pattern = "%";
        pattern += like_escape(terms[i]);
        pattern += '%';
        TRY(statement.bind(static_cast<int>(i + 1), pattern));
    }
    return {};
}

}  // namespace tavelin::store
