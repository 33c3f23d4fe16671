/*
 * Checks how counted references to objects are dropped, using a probe whose cleanup and destructor
 * count into variables of the test. AcquireRef puts a probe in a slot, and ReleaseRef or
 * ReleaseOrFree drops it again: the first destroys it without a cleanup, the second cleans up
 * first. The error cases check that a slot still holds its object after a release that throws.
 */
#include <gtest/gtest.h>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/RefObjects.h"

namespace orvex {
namespace {

// Counts its cleanups and destructions into the test's variables.
class Probe : public TRefObject {
public:
    // The counters are held by reference, so they must outlive the probe; the tests read them
    // after it is destroyed.
    Probe(int& cleanups, int& deaths, bool failCleanup = false)
        : cleanups_(cleanups), deaths_(deaths), failCleanup_(failCleanup) {}
    ~Probe() override { ++deaths_; }
    void Cleanup() override {
        // Counted before the throw, so a failed cleanup counts as well.
        ++cleanups_;
        if (failCleanup_) throw Error("cleanup failed");
    }

private:
    int& cleanups_;
    int& deaths_;
    bool failCleanup_;
};

TEST(RefObjectsTest, ReleaseRefDropsAndEmptiesTheSlot) {
    int cleanups = 0, deaths = 0;
    TRefObject* slot = nullptr;
    ReleaseRef(slot);  // empty slot: nothing happens
    AcquireRef(slot, new Probe(cleanups, deaths));
    EXPECT_EQ(slot->RefCount(), 1);
    ReleaseRef(slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(cleanups, 0);
}

TEST(RefObjectsTest, ReleaseOrFreeCleansUpOnceThenDestroys) {
    int cleanups = 0, deaths = 0;
    TRefObject* slot = nullptr;
    AcquireRef(slot, new Probe(cleanups, deaths));
    ReleaseOrFree(slot);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(slot, nullptr);
}

TEST(RefObjectsTest, FailedCleanupKeepsTheSlotsReference) {
    int cleanups = 0, deaths = 0;
    TRefObject* slot = nullptr;
    AcquireRef(slot, new Probe(cleanups, deaths, true));
    EXPECT_THROW(ReleaseOrFree(slot), Error);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->RefCount(), 1);
    EXPECT_EQ(deaths, 0);
    // ReleaseRef runs no cleanup, so even a probe whose cleanup fails can be destroyed this way.
    ReleaseRef(slot);
    EXPECT_EQ(deaths, 1);
}

TEST(RefObjectsTest, ReleasingAnUnreferencedObjectFailsAndLeavesIt) {
    int cleanups = 0, deaths = 0;
    auto* probe = new Probe(cleanups, deaths);
    TRefObject* slot = probe;  // stored without a counted reference
    try {
        ReleaseRef(slot);
        FAIL();
    } catch (const Error& e) {
        const std::string message = e.what();
        // With position 0, rfind can match only at the start, so a result of 0 means the message
        // begins with this text.
        EXPECT_EQ(message.rfind(std::string(Ru<"Объект не инициализирован, имя класса \"">()), 0), 0u) << message;
        EXPECT_NE(message.find("Probe"), std::string::npos);
    }
    EXPECT_EQ(slot, probe);
    EXPECT_EQ(deaths, 0);
    // No reference was ever counted, so the test has to destroy the probe itself.
    delete probe;
}

TEST(RefObjectsTest, DescribeGivesNameAndCount) {
    TRef<TRefObject> object = MakeRef<TRefObject>();
    std::vector<std::string> lines;
    object->Describe(0, lines);
    object->Describe(1, lines);
    // Index 2 must add nothing: the list below holds just what 0 and 1 gave.
    object->Describe(2, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"RefCount", "1"}));
}

}  // namespace
}  // namespace orvex
