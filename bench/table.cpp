/*
 * Prints the collected rows as aligned columns in two passes, the first measuring each column and
 * the second padding to it, followed by the notes.
 */
#include "table.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vornix_bench {

void Table::print() const {
    const std::array<std::string, 6> header = {"figure", "median", "runs (min-max)", "compared", "target", ""};
    std::array<std::size_t, 6> width{};
    for (std::size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
    const auto cells = [](const Row& row) {
        return std::array<const std::string*, 6>{&row.figure, &row.value,  &row.spread,
                                                 &row.comparison, &row.target, &row.verdict};
    };
    for (const Row& row : rows_) {
        // Titles stay out of the measuring, so a long one does not widen the first column. The
        // printing loop must use the same test: a row printed in columns but not measured could
        // make the padding subtraction wrap.
        if (row.value.empty() && row.target.empty()) continue;  // a section title
        const auto fields = cells(row);
        for (std::size_t c = 0; c < fields.size(); ++c) width[c] = std::max(width[c], fields[c]->size());
    }
    const auto line = [&](const std::array<const std::string*, 6>& fields) {
        std::string text;
        for (std::size_t c = 0; c < fields.size(); ++c) {
            text += *fields[c];
            if (c + 1 < fields.size()) text += std::string(width[c] - fields[c]->size() + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::printf("%s\n", text.c_str());
    };
    line({&header[0], &header[1], &header[2], &header[3], &header[4], &header[5]});
    std::size_t total = 0;
    for (const std::size_t w : width) total += w + 2;
    // The rule spans all columns and the gaps between them; the last column has no gap after it,
    // hence the 2 taken off.
    std::printf("%s\n", std::string(total - 2, '-').c_str());
    for (const Row& row : rows_) {
        if (row.value.empty() && row.target.empty()) {
            std::printf("%s\n", row.figure.c_str());
            continue;
        }
        line(cells(row));
    }
    for (const std::string& text : notes_) std::printf("note: %s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace vornix_bench
