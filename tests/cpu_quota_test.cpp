// How many cores a cgroup's CPU quota allows: the files' text as the kernel
// writes it, and cgroup file systems laid out in a scratch directory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture/run_binary.h"
#include "platform/cpu_quota.h"

namespace {

// Rounding up means that a part of a core counts as a whole one: 150000 over 100000 is 1.5 and
// gives 2, and 200001 gives 3. A result of 0 stands for no limit, and text that cannot be parsed
// gives the same 0, so a malformed file never restricts the caller.
TEST(CpuQuota, TheCoresAreTheQuotaOverThePeriodRoundedUp)
{
    struct text_case {
        const char* what;
        std::string text;        // cpu.max, or cpu.cfs_quota_us for v1
        std::string period_us;   // cpu.cfs_period_us; empty for v2
        unsigned cores;
    };
    // The largest 64-bit quota has to come out as QUOTA_CORES_MAX: rounding up by first adding the
    // period less 1 would wrap around in 64 bits and give a tiny count. The parser is strict about
    // form, as a second space or a trailing letter makes the text malformed, but the final newline
    // may be absent.
    const text_case cases[] = {
        {"no limit", "max 100000\n", "", 0},
        {"a tenth of a core", "10000 100000\n", "", 1},
        {"one and a half cores", "150000 100000\n", "", 2},
        {"exactly two cores", "200000 100000\n", "", 2},
        {"just over two cores", "200001 100000\n", "", 3},
        {"no newline", "400000 100000", "", 4},
        {"a short period", "1000 1000\n", "", 1},
        {"more cores than any machine has", "18446744073709551615 1000\n", "", QUOTA_CORES_MAX},
        {"empty", "", "", 0},
        {"no period", "10000\n", "", 0},
        {"a period of 0", "10000 0\n", "", 0},
        {"a quota of 0", "0 100000\n", "", 0},
        {"a negative quota", "-1 100000\n", "", 0},
        {"words", "some 100000\n", "", 0},
        {"a number with a tail", "10000x 100000\n", "", 0},
        {"two spaces", "10000  100000\n", "", 0},
        {"v1, no limit", "-1\n", "100000\n", 0},
        {"v1, a tenth of a core", "10000\n", "100000\n", 1},
        {"v1, one and a half cores", "150000\n", "100000\n", 2},
        {"v1, exactly three cores", "300000\n", "100000\n", 3},
        {"v1, a period that cannot be read", "10000\n", "", 0},
        {"v1, a malformed period", "10000\n", "1e5\n", 0},
        {"v1, a malformed quota", "1 0000\n", "100000\n", 0},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The label picks the parser, so a v1 case must have a name that begins with "v1". The
        // period column could not decide it, because it is empty for the v1 case whose period
        // cannot be read.
        const bool v1 = std::string(c.what).rfind("v1", 0) == 0;
        EXPECT_EQ(v1 ? quota_coresV1(c.text, c.period_us) : quota_coresV2(c.text), c.cores);
    }
}

// The quota of the process's own cgroup and of every cgroup above it apply;
// the fewest cores any of them allows count. The v1 cpu hierarchy is the
// line whose controllers hold cpu; the v2 one is "0::".
TEST(CpuQuota, TheFewestCoresOfAnyCgroupOnTheWayUpCount)
{
    using files = std::vector<std::pair<std::string, std::string>>;
    struct tree_case {
        const char* what;
        std::string self_cgroup;
        files laid_out; // under the mount
        unsigned cores;
    };
    const std::string v2_self = "0::/machine/box\n";
    // Here cpu shares its line with cpuacct, so the controllers have to be compared one by one,
    // and the files still lie under cpu/ in the mount.
    const std::string v1_self = "4:memory:/a\n3:cpu,cpuacct:/machine/box\n2:cpuset:/\n0::/\n";
    // The fewer cores win from either level: 3 below 5 and 5 below 3 both give 3. Where
    // machine/box does not exist under the mount, the walk up still reaches the root's cpu.max and
    // gives 2. With both versions limited, 4 cores from v1 and 6 from v2 give 4. A cpuacct line
    // alone does not lead to the quota under cpu/, and the malformed lines do not keep the root's
    // quota from counting.
    const tree_case cases[] = {
        {"v2, the own cgroup", v2_self, {{"machine/box/cpu.max", "150000 100000\n"}}, 2},
        {"v2, a cgroup above", v2_self,
         {{"machine/box/cpu.max", "max 100000\n"}, {"machine/cpu.max", "10000 100000\n"}}, 1},
        {"v2, the fewer of two", v2_self,
         {{"machine/box/cpu.max", "300000 100000\n"}, {"machine/cpu.max", "500000 100000\n"}}, 3},
        {"v2, the fewer of two, above", v2_self,
         {{"machine/box/cpu.max", "500000 100000\n"}, {"machine/cpu.max", "300000 100000\n"}}, 3},
        {"v2, no quota anywhere", v2_self, {{"machine/box/cpu.max", "max 100000\n"}}, 0},
        {"v2, no cpu controller", v2_self, {{"machine/box/memory.max", "1000000\n"}}, 0},
        {"v2, seen from inside a cgroup namespace", "0::/\n", {{"cpu.max", "200000 100000\n"}}, 2},
        {"v2, a path from outside the namespace", v2_self, {{"cpu.max", "200000 100000\n"}}, 2},
        {"v2 beside v1, under unified", "1:name=systemd:/\n0::/machine/box\n",
         {{"unified/machine/box/cpu.max", "100000 100000\n"}}, 1},
        {"v1, the own cgroup", v1_self,
         {{"cpu/machine/box/cpu.cfs_quota_us", "250000\n"}, {"cpu/machine/box/cpu.cfs_period_us", "100000\n"}}, 3},
        {"v1, a cgroup above", v1_self,
         {{"cpu/machine/box/cpu.cfs_quota_us", "-1\n"}, {"cpu/machine/box/cpu.cfs_period_us", "100000\n"},
          {"cpu/machine/cpu.cfs_quota_us", "50000\n"}, {"cpu/machine/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1, no limit", v1_self,
         {{"cpu/machine/box/cpu.cfs_quota_us", "-1\n"}, {"cpu/machine/box/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1, the quota of a hierarchy without cpu", "4:memory:/a\n3:cpuacct:/machine/box\n",
         {{"cpu/machine/box/cpu.cfs_quota_us", "50000\n"}, {"cpu/machine/box/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1 and v2 both limited", "3:cpu:/v1\n0::/v2\n",
         {{"cpu/v1/cpu.cfs_quota_us", "400000\n"}, {"cpu/v1/cpu.cfs_period_us", "100000\n"},
          {"v2/cpu.max", "600000 100000\n"}},
         4},
        {"no cgroup file", "", {{"cpu.max", "100000 100000\n"}}, 0},
        {"malformed lines", "garbage\n0:\n0::machine\n", {{"cpu.max", "100000 100000\n"}}, 1},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        // An empty text means that the file is not made at all, so quota_cores is given a path
        // that does not exist and has to return 0 even though the mount holds a quota of one core.
        if (!c.self_cgroup.empty())
            dir.put("self_cgroup", c.self_cgroup);
        for (const auto& [name, text] : c.laid_out)
            dir.put("mount/" + name, text);
        EXPECT_EQ(quota_cores(dir.file("self_cgroup").c_str(), dir.file("mount").c_str()), c.cores);
    }
}

} // namespace
