// SPDX-License-Identifier: MIT
// kz_event_create when one of its three allocations fails.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kzlib.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"

namespace {

using kztest::fault::AllocationCount;
using kztest::fault::Call;
using kztest::fault::Fault;
using ::testing::IsEmpty;

using EventCreateFault = kztest::LogCapture;

// The record, the condition and the mutex are allocated in this order; a
// failure of any of them gives null and gives back what was already taken.
TEST_F(EventCreateFault, FailedAllocationGivesNullAndKeepsNothing) {
  KZ_REQUIRE_MALLOC_FAULTS();
  struct Case {
    int nth;          // the allocation that fails
    long given_back;  // blocks taken before it, all to be freed
  };
  const Case cases[] = {{1, 0}, {2, 1}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nth);
    kz_event_t event;
    long mallocs;
    long frees;
    int failed;
    {
      AllocationCount count;
      Fault fault(Call::kMalloc, c.nth, ENOMEM);
      event = kz_event_create();
      failed = fault.failed();
      mallocs = count.mallocs();
      frees = count.frees();
    }
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(mallocs, c.given_back);
    EXPECT_EQ(frees, c.given_back);
  }
  // With memory to spare it works as before, and gives back all three.
  long mallocs;
  long frees;
  {
    AllocationCount count;
    kz_event_t event = kz_event_create();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(kz_event_set(event), 0);
    EXPECT_EQ(kz_event_destory(event), 0);
    mallocs = count.mallocs();
    frees = count.frees();
  }
  EXPECT_EQ(mallocs, 3);
  EXPECT_EQ(frees, 3);
  EXPECT_THAT(Logs(), IsEmpty());
}

}  // namespace
