// The one results table a run prints, with notes under it.
#pragma once

#include <string>
#include <vector>

namespace vornix_bench {

struct Row {
    std::string figure;
    std::string value;       // the median over the runs
    std::string spread;      // the runs' smallest and largest value
    std::string comparison;  // against the baseline of the figure
    std::string target;
    std::string verdict;     // "met", "MISSED" or empty for a baseline
};

class Table {
public:
    void add(Row row) { rows_.push_back(std::move(row)); }
    void section(std::string title) { rows_.push_back(Row{std::move(title), {}, {}, {}, {}, {}}); }
    void note(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        notes_.push_back(std::move(text));
    }
    void print() const;

private:
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

}  // namespace vornix_bench
