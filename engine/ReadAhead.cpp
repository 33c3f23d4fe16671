#include "ReadAhead.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Cp1251.h"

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

    void Clear() {
        text.clear();
        ends.clear();
        rows = 0;
    }
};

class ReadAheadRows : public TextRows {
public:
    explicit ReadAheadRows(std::function<std::unique_ptr<SqlRows>()> open)
        : thread_([this, open = std::move(open)] { Produce(open); }) {}

    ~ReadAheadRows() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        room_.notify_all();
        thread_.join();
    }

    bool Next() override {
        if (current_ && row_ + 1 < current_->rows) {
            ++row_;
            return true;
        }
        std::unique_lock lock(mutex_);
        if (current_) {
            // Read through: its room serves a later batch.
            spare_.push_back(std::move(*current_));
            current_.reset();
        }
        ready_.wait(lock, [this] { return !batches_.empty() || finished_; });
        if (batches_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        current_ = std::move(batches_.front());
        batches_.pop_front();
        row_ = 0;
        lock.unlock();
        room_.notify_one();
        return true;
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
    // The thread's body: reads every row into batches, until the end, a
    // failure or the reader's end.
    void Produce(const std::function<std::unique_ptr<SqlRows>()>& open) {
        pthread_setname_np(pthread_self(), "orvex-read");  // as top and ps show it
        try {
            const std::unique_ptr<SqlRows> rows = open();
            const std::size_t columns = rows->ColumnCount();
            for (bool more = true; more;) {
                Batch batch = SpareBatch();
                batch.columns = columns;
                // The rows before a failure go to the reader before it.
                std::exception_ptr failure;
                try {
                    while (batch.rows < kBatchRows && batch.text.size() < kBatchBytes) {
                        more = rows->Next();
                        if (!more) break;
                        for (std::size_t c = 0; c < columns; ++c) {
                            rows->AppendDisplayText(c, batch.text);
                            batch.ends.push_back(batch.text.size());
                        }
                        ++batch.rows;
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!Publish(std::move(batch))) return;
                if (failure) std::rethrow_exception(failure);
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_one();
    }

    Batch SpareBatch() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return {};
        Batch batch = std::move(spare_.back());
        spare_.pop_back();
        batch.Clear();
        return batch;
    }

    // Hands a batch to the reader once there is room; false when the reader
    // has ended.
    bool Publish(Batch batch) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return batches_.size() < kBatchesAhead || stop_; });
        if (stop_) return false;
        if (batch.rows != 0) batches_.push_back(std::move(batch));
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    // The reader's own: the batch it reads, and its row there.
    std::optional<Batch> current_;
    std::size_t row_ = 0;

    std::mutex mutex_;               // guards what follows, up to the thread
    std::condition_variable ready_;  // a batch is ready, or the thread has finished
    std::condition_variable room_;   // a batch was taken, or the reader has ended
    std::deque<Batch> batches_;      // read, in order, not yet taken
    std::vector<Batch> spare_;       // read through, for reuse
    std::exception_ptr error_;       // the failure that ended the reading
    bool finished_ = false;          // the thread reads no more
    bool stop_ = false;              // the reader has ended

    std::thread thread_;  // last: it starts when everything above is ready
};

}  // namespace

std::unique_ptr<TextRows> ReadAhead(std::function<std::unique_ptr<SqlRows>()> open) {
    return std::make_unique<ReadAheadRows>(std::move(open));
}

}  // namespace orvex::engine
