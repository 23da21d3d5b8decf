// The generic handle table on its own: numbers never given twice, one winner among racing
// releases, and an object held by a caller outliving its release.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "hl/handle_table.h"
#include "bounded_wait.h"

namespace {

// Exercises a table that maps opaque handles to shared objects, using a type that counts its live
// instances so a test can see when the last reference goes. The table is one instance per object
// type and is shared by the tests, so each test takes back the handles it adds. Adding stores a
// reference, finding or visiting reaches the object, and taking removes the entry and hands the
// reference to the caller. The counter is a local of each test and must outlive the objects that
// point at it.
struct Counted {
    explicit Counted(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
    ~Counted() { --*alive_; }
    std::atomic<int>* alive_;
};

TEST(HandleTable, HandlesAreNeverGivenTwiceEvenWhenAddressesAre)
{
    auto& table = hl::handle_table<Counted>::instance();
    std::atomic<int> alive{0};
    std::set<void*> seen;
    for (int i = 0; i < 1000; ++i) {
        void* h = table.add(std::make_shared<Counted>(&alive));
        ASSERT_NE(h, nullptr);
        // The previous round's object is already freed, so the allocator may reuse its address;
        // the handle must still be new.
        EXPECT_TRUE(seen.insert(h).second);
        EXPECT_EQ(alive.load(), 1);
        // The returned reference is a temporary that dies with this statement, which is why the
        // count is 0 on the next line.
        ASSERT_NE(table.take(h), nullptr);
        EXPECT_EQ(alive.load(), 0) << "the table was the last holder";
        EXPECT_EQ(table.take(h), nullptr) << "released twice";
        EXPECT_EQ(table.find(h), nullptr);
    }
    EXPECT_EQ(table.find(nullptr), nullptr);
    EXPECT_EQ(table.take(nullptr), nullptr);
    EXPECT_EQ(table.add(nullptr), nullptr);
}

struct OtherKind {
    int value = 0;
};

TEST(HandleTable, AHandleOfOneKindFindsNothingInAnother)
{
    auto& counted = hl::handle_table<Counted>::instance();
    auto& other = hl::handle_table<OtherKind>::instance();
    std::atomic<int> alive{0};
    for (int i = 0; i < 100; ++i) {
        void* a = counted.add(std::make_shared<Counted>(&alive));
        void* b = other.add(std::make_shared<OtherKind>());
        EXPECT_NE(a, b);
        EXPECT_EQ(other.find(a), nullptr);
        EXPECT_EQ(counted.find(b), nullptr);
        // A failed take through the wrong table must leave the entry alone, as the take from the
        // right table then shows.
        EXPECT_EQ(other.take(a), nullptr);
        ASSERT_NE(counted.take(a), nullptr);
        ASSERT_NE(other.take(b), nullptr);
    }
}

TEST(HandleTable, AHeldObjectOutlivesItsRelease)
{
    auto& table = hl::handle_table<Counted>::instance();
    std::atomic<int> alive{0};
    // Here the handle is the object's own address, unlike the handles from add.
    void* h = table.add_at_address(std::make_shared<Counted>(&alive));
    std::shared_ptr<Counted> held = table.find(h);
    ASSERT_EQ(held.get(), h);
    ASSERT_NE(table.take(h), nullptr);
    EXPECT_EQ(alive.load(), 1);
    EXPECT_FALSE(table.visit(h, [](Counted&) { ADD_FAILURE() << "visited a released handle"; }));
    held.reset();
    EXPECT_EQ(alive.load(), 0);
}

TEST(HandleTable, OnlyOneOfRacingReleasesGetsTheObject)
{
    auto& table = hl::handle_table<Counted>::instance();
    std::atomic<int> alive{0};
    for (int round = 0; round < 200; ++round) {
        void* h = table.add(std::make_shared<Counted>(&alive));
        std::atomic<int> winners{0};
        std::vector<testwait::bounded_thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // The winner's reference ends with the condition, so the object is freed on that
                // thread.
                if (table.take(h))
                    ++winners;
            });
        // The threads use the handle and the winner count by reference, so they must finish before
        // the round's locals go.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(winners.load(), 1);
    }
    EXPECT_EQ(alive.load(), 0);
}

TEST(HandleTable, UnownedObjectsAreNotFreedByTheTable)
{
    auto& table = hl::handle_table<Counted>::instance();
    std::atomic<int> alive{0};
    {
        Counted local(&alive);
        void* h = table.add_at_address(hl::handle_table<Counted>::unowned(&local));
        int visits = 0;
        // Comparing addresses shows that the visitor gets the original object and not a copy.
        EXPECT_TRUE(table.visit(h, [&](Counted& c) { visits += (&c == &local); }));
        EXPECT_EQ(visits, 1);
        // Has to run before the local leaves its scope, or the table would keep a pointer to a
        // dead object.
        table.take(h);
    }
    // Only the scope's own destructor may count down; a second destruction by the table would give
    // -1.
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
