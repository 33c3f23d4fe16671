#include "engine/data/ReadAhead.h"

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Cp1251.h"
#include "core/MadeAhead.h"

namespace orvex::engine {
namespace {

// A batch is full at this many rows or this much text. The reader waits on
// the thread at most once a batch, so batches are large; what is read ahead
// stays bounded by kBatchesAhead batches of about kBatchBytes each (and the
// last row of each, which may be longer).
constexpr std::size_t kBatchRows = 4096;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
constexpr std::size_t kBatchesAhead = 4;

// The texts of whole rows, back to back.
struct Batch {
    std::string text;
    std::vector<std::size_t> ends;  // the end of each value in text, row after row
    std::size_t rows = 0;
    std::size_t columns = 0;  // values in a row
};

// What the reading thread alone uses: the rows, and a failure held back
// until the rows before it have gone to the reader.
class Reader {
public:
    explicit Reader(std::function<std::unique_ptr<SqlRows>()> open) : open_(std::move(open)) {}

    // Fills the batch with the next rows; false when there are none.
    bool Fill(Batch& batch) {
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (done_) return false;
        if (!rows_) {
            rows_ = open_();
            columns_ = rows_->ColumnCount();
        }
        batch.text.clear();
        batch.ends.clear();
        batch.rows = 0;
        batch.columns = columns_;
        try {
            while (batch.rows < kBatchRows && batch.text.size() < kBatchBytes) {
                if (!rows_->Next()) {
                    // The connection goes back to its pool at once.
                    done_ = true;
                    rows_.reset();
                    break;
                }
                for (std::size_t c = 0; c < columns_; ++c) {
                    rows_->AppendDisplayText(c, batch.text);
                    batch.ends.push_back(batch.text.size());
                }
                ++batch.rows;
            }
        } catch (...) {
            if (batch.rows == 0) throw;
            failure_ = std::current_exception();  // after these rows
        }
        return batch.rows != 0;
    }

private:
    std::function<std::unique_ptr<SqlRows>()> open_;
    std::unique_ptr<SqlRows> rows_;
    std::size_t columns_ = 0;
    std::exception_ptr failure_;
    bool done_ = false;
};

class ReadAheadRows : public TextRows {
public:
    explicit ReadAheadRows(std::function<std::unique_ptr<SqlRows>()> open)
        : reader_(std::move(open)),
          batches_(std::numeric_limits<std::size_t>::max(), kBatchesAhead, "orvex-read",
                   [this](std::size_t, Batch& batch) { return reader_.Fill(batch); }) {}

    bool Next() override {
        if (current_ != nullptr && row_ + 1 < current_->rows) {
            ++row_;
            return true;
        }
        current_ = batches_.TryNext();
        row_ = 0;
        return current_ != nullptr;
    }

    std::size_t ColumnCount() const override { return current_ ? current_->columns : 0; }

    void WindowsText(std::size_t column, std::string& out) const override {
        if (!current_ || column >= current_->columns) throw std::out_of_range("No such value in the row");
        const std::size_t k = row_ * current_->columns + column;
        const std::size_t begin = k == 0 ? 0 : current_->ends[k - 1];
        // Converted here rather than on the thread, which has the more work.
        out.clear();
        AppendUtf8AsCp1251(out, std::string_view(current_->text).substr(begin, current_->ends[k] - begin));
    }

private:
    Reader reader_;              // the thread's own; destroyed after it ends
    TMadeAhead<Batch> batches_;  // stops and waits for the thread first
    const Batch* current_ = nullptr;
    std::size_t row_ = 0;  // in current_
};

}  // namespace

std::unique_ptr<TextRows> ReadAhead(std::function<std::unique_ptr<SqlRows>()> open) {
    return std::make_unique<ReadAheadRows>(std::move(open));
}

}  // namespace orvex::engine
