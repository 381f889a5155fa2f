// Exact replay of the shared traces through the single-threaded ARC cache:
// the hit counts pin the replacement policy down to its last detail.
#include <gtest/gtest.h>


#include "arcCacheFixture.h"
#include "traces.h"

using namespace zorv;
using namespace zorvtest;

namespace {

class ArcReplay : public ArcCacheFixture, public ::testing::WithParamInterface<ArcForm> {};

} // namespace

TEST_P(ArcReplay, HitCountsOfTheSharedTracesAreExact) {
    const ReplayCase cases[] = {{20000, 100, 1, {7841, 15907, 9705, 0}}, {2000, 10, 7, {774, 1595, 1010, 0}}};
    expectReplayHits(GetParam(), cases);
}

TEST(ArcTraces, IdSumsOfTheSharedTraces) {
    const std::vector<NamedTrace> traces = allTraces(20000, 100, 1);
    const uint64_t sums[] = {2482640, 8762694, 23487449, 1188400};
    for (size_t i = 0; i < traces.size(); ++i) EXPECT_EQ(sums[i], idSum(traces[i].ids)) << traces[i].name;
}

INSTANTIATE_TEST_SUITE_P(Forms, ArcReplay, ::testing::Values(ArcForm::STMap, ArcForm::STHash, ArcForm::MTMap, ArcForm::MTHash),
                         [](const ::testing::TestParamInfo<ArcForm>& info) { return formName(info.param); });
