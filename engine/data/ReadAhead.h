// Reading the rows of a long query on a thread of its own, ahead of the
// reader, so that the database's work and the reader's work run on two
// processors at once.
#pragma once

#include <functional>
#include <memory>

#include "engine/data/SqlSource.h"

namespace orvex::engine {

// Rows that `open` gives, read on a new thread as display texts
// (see TextRows) in batches, a bounded number of batches ahead of the reader.
// `open` runs on that thread, and so does every use of what it returns: it
// must give rows over a connection that no other thread uses meanwhile.
// A failure of `open` or of a row reaches the reader from Next, after the
// rows before it. Destroying the result stops the thread and waits for it.
// The result is for one thread at a time.
std::unique_ptr<TextRows> ReadAhead(std::function<std::unique_ptr<SqlRows>()> open);

}  // namespace orvex::engine
