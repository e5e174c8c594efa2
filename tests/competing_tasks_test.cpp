// Which other tasks compete for the cores: stat lines parsed as the kernel
// writes them, and a process file system laid out in a scratch directory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fixture/run_binary.h"
#include "platform/competing_tasks.h"

namespace {

// A stat line as the kernel writes it, with the given fields 2, 3 and 18 to 20.
std::string stat_line(const std::string& command, const std::string& state, int priority, int nice, int threads)
{
    // Field 2 is the command in its parentheses, and the eight numbers from 102 on are fields 10
    // to 17, so the priority lands in field 18. A number added or dropped before it would shift
    // the three fields the tests set. The pid is 24877 whatever directory the line is put in, so
    // the counts below rest on the directory names.
    return "24877 (" + command + ") " + state + " 24875 24875 32471 0 -1 4194304 102 0 0 0 0 0 0 0 "
        + std::to_string(priority) + " " + std::to_string(nice) + " " + std::to_string(threads)
        + " 0 101320 3133440 361 18446744073709551615 94009574481920 94009574501801 140729550626224 0 0 0 0 0 0"
          " 0 0 0 17 1 0 0 0 0 0 94009574517808 94009574519424 94010635501568 140729550633405 140729550633425"
          " 140729550633425 140729550634987 0\n";
}

TEST(CompetingTasks, ARunnableTaskCompetesUnlessItsNiceValueIsHigher)
{
    // own_nice is the caller's nice value, against which the task's is weighed. The last four
    // columns are compared only where parses is true and are just filled with zeros elsewhere.
    struct line_case {
        const char* what;
        std::string line;
        int own_nice;
        bool parses;
        char state;
        long nice;
        long threads;
        bool competes;
    };
    // A task competes when its state is R and its nice value is no higher than the caller's: a
    // loop at 19 does beside a caller at 19, but not beside one at 10. A negative priority such as
    // -51 marks a real-time task, which competes even at nice 19 beside a caller at 0. Where a
    // name holds parentheses, the last closing one ends it: read from the first, "a) R 1 1 1"
    // would give a running task of nice 0 instead of the sleeping one expected.
    const line_case cases[] = {
        {"running, same nice", stat_line("cc1plus", "R", 20, 0, 1), 0, true, 'R', 0, 1, true},
        {"sleeping", stat_line("cc1plus", "S", 20, 0, 1), 0, true, 'S', 0, 1, false},
        {"disk wait", stat_line("cc1plus", "D", 20, 0, 1), 0, true, 'D', 0, 1, false},
        {"running, nicer", stat_line("loop", "R", 39, 19, 1), 0, true, 'R', 19, 1, false},
        {"running, one step nicer", stat_line("loop", "R", 21, 1, 1), 0, true, 'R', 1, 1, false},
        {"running, less nice", stat_line("loop", "R", 10, -10, 1), 0, true, 'R', -10, 1, true},
        {"running, as nice as a nice caller", stat_line("loop", "R", 39, 19, 1), 19, true, 'R', 19, 1, true},
        {"running, less nice than a nice caller", stat_line("loop", "R", 30, 10, 1), 19, true, 'R', 10, 1, true},
        {"running, nicer than a nice caller", stat_line("loop", "R", 39, 19, 1), 10, true, 'R', 19, 1, false},
        {"real-time, whatever its nice value", stat_line("audio", "R", -51, 19, 1), 0, true, 'R', 19, 1, true},
        {"real-time, sleeping", stat_line("audio", "S", -51, 0, 1), 0, true, 'S', 0, 1, false},
        {"threads counted", stat_line("java", "S", 20, 0, 42), 0, true, 'S', 0, 42, false},
        {"a name that looks like fields", stat_line("x) R (y", "S", 39, 19, 1), 0, true, 'S', 19, 1, false},
        {"a name that looks like a competing task", stat_line("a) R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 (b", "S", 20, 0, 1),
         0, true, 'S', 0, 1, false},
        {"a name with spaces", stat_line("Web Content", "R", 20, 0, 1), 0, true, 'R', 0, 1, true},
        {"an empty name", stat_line("", "R", 20, 0, 1), 0, true, 'R', 0, 1, true},
        {"empty", "", 0, false, 0, 0, 0, false},
        {"no name", "24877 R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n", 0, false, 0, 0, 0, false},
        {"cut short before the thread count", "24877 (loop) R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0", 0, false, 0, 0, 0, false},
        {"cut short at the state", "24877 (loop) ", 0, false, 0, 0, 0, false},
        {"a nice value that is no number", "24877 (loop) R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 x0 1 0", 0, false, 0, 0, 0, false},
        {"a state of two letters", stat_line("loop", "RS", 20, 0, 1), 0, false, 0, 0, 0, false},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.what);
        task_stat task{};
        // A wrong verdict ends the whole test here, so the fields below are never compared for a
        // line that was judged wrongly.
        ASSERT_EQ(tasks_parse(c.line, &task), c.parses);
        if (!c.parses)
            continue;
        EXPECT_EQ(task.state, c.state);
        EXPECT_EQ(task.nice, c.nice);
        EXPECT_EQ(task.threads, c.threads);
        EXPECT_EQ(tasks_competes(task, c.own_nice), c.competes);
    }
}

// Process 10 runs alone; process 20 sleeps in its first thread while two of
// its three threads run, one of them at nice 19; process 30 is nicer; process
// 40 is the caller, running. All are of one cgroup and one autogroup.
void lay_processes(const scratch_dir& proc)
{
    proc.put("10/stat", stat_line("make", "R", 20, 0, 1));
    // This line repeats the first thread's state, S, and gives 3 threads; that two of them run
    // shows only in the lines under 20/task. A scan that went by this line alone would miss both.
    proc.put("20/stat", stat_line("ld", "S", 20, 0, 3));
    proc.put("20/task/20/stat", stat_line("ld", "S", 20, 0, 3));
    proc.put("20/task/21/stat", stat_line("ld worker", "R", 20, 0, 3));
    proc.put("20/task/22/stat", stat_line("ld worker", "R", 39, 19, 3));
    proc.put("30/stat", stat_line("loop", "R", 39, 19, 1));
    // By state and nice value the caller would compete with itself, so the scan has to leave out
    // the pid it is given; counting it would turn the 2 of the first tree case into a 3.
    proc.put("40/stat", stat_line("quilmar", "R", 20, 0, 1));
    // self and sys hold runnable lines as well, but their names are no pids; counting either would
    // raise the totals.
    proc.put("self/stat", stat_line("quilmar", "R", 20, 0, 1));
    proc.put("sys/stat", stat_line("sys", "R", 20, 0, 1));
    for (const char* pid : {"10", "20", "30", "40"}) {
        // Nice values are weighed only within one group. Sharing the cgroup and the autogroup
        // therefore keeps the nicer tasks out of the count until a case moves one of them away.
        proc.put(std::string(pid) + "/cgroup", "0::/user.slice/session-3.scope\n");
        proc.put(std::string(pid) + "/autogroup", "/autogroup-15 nice 0\n");
    }
    proc.put("sys/kernel/sched_autogroup_enabled", "1\n");
}

// The counts follow from the layout: beside a caller at nice 0, process 10 and thread 21 compete
// while process 30 and thread 22 are nicer, which gives 2; beside a caller at 19 all four compete.
TEST(CompetingTasks, ThreadsOfOtherProcessesAreCountedNewestFirstOnlyWhileOthersRun)
{
    struct tree_case {
        const char* what;
        std::string loadavg;
        int own_nice;
        std::vector<std::pair<std::string, std::string>> changes;
        unsigned competing;
    };
    // The 5 includes the caller, which leaves 4 others, exactly the ones laid out as running: 10,
    // 21, 22 and 30.
    const std::string others_run = "3.10 2.00 1.50 5/300 4242\n";
    // With 9/300 eight others are looked for, but a scan that has read every process adds nothing
    // for those it did not find. Process 30 in another autogroup or cpu cgroup makes 3 of the 2,
    // while a differing memory or cpuacct path changes nothing. A path too long to read passes for
    // another group, so the caller's lets both 30 and thread 22 compete, 4 in all. Where the
    // caller gets a new readable cgroup, process 20 gets a matching cpu one, or its thread 22
    // would count too.
    const tree_case cases[] = {
        {"others run", others_run, 0, {}, 2},
        {"others run, the caller is nice", others_run, 19, {}, 4},
        {"only the caller runs", "3.10 2.00 1.50 1/300 4242\n", 0, {}, 0},
        // 30, then 20's two: process 10 is not read.
        {"as many runnable as loadavg counts found", "3.10 2.00 1.50 4/300 4242\n", 0, {}, 1},
        {"more running than are found", "3.10 2.00 1.50 9/300 4242\n", 0, {}, 2},
        {"a loadavg that cannot be parsed", "3.10 2.00\n", 0, {}, 0},
        {"the nicer process in another autogroup", others_run, 0, {{"30/autogroup", "/autogroup-16 nice 0\n"}}, 3},
        {"the nicer process in another autogroup, autogroups off", others_run, 0,
         {{"30/autogroup", "/autogroup-16 nice 0\n"}, {"sys/kernel/sched_autogroup_enabled", "0\n"}}, 2},
        {"the nicer process in another cgroup", others_run, 0,
         {{"30/cgroup", "0::/user.slice/session-4.scope\n"}}, 3},
        {"the nicer process in another memory cgroup, the cpu one alike", others_run, 0,
         {{"30/cgroup", "4:memory:/b\n3:cpu,cpuacct:/\n0::/\n"}, {"40/cgroup", "4:memory:/a\n3:cpu,cpuacct:/\n0::/\n"},
          {"20/cgroup", "4:memory:/a\n3:cpu,cpuacct:/\n0::/\n"}},
         2},
        {"the nicer process in another cpu cgroup", others_run, 0,
         {{"30/cgroup", "4:memory:/a\n3:cpu,cpuacct:/b\n0::/\n"}, {"40/cgroup", "4:memory:/a\n3:cpu,cpuacct:/\n0::/\n"},
          {"20/cgroup", "4:memory:/a\n3:cpu,cpuacct:/\n0::/\n"}},
         3},
        {"the nicer process in another cpuacct cgroup only", others_run, 0,
         {{"30/cgroup", "3:cpu:/\n4:cpuacct:/b\n0::/c\n"}, {"40/cgroup", "3:cpu:/\n4:cpuacct:/a\n0::/d\n"},
          {"20/cgroup", "3:cpu:/\n"}},
         2},
        {"the nicer process's group too long to read", others_run, 0,
         {{"30/cgroup", "0::/" + std::string(GROUP_BYTES, 'x') + "\n"}}, 3},
        {"the caller's group too long to read", others_run, 0,
         {{"40/cgroup", "0::/" + std::string(GROUP_BYTES, 'x') + "\n"}}, 4},
        {"the caller's and the nicer process's cgroup alike but too long to read", others_run, 0,
         {{"30/cgroup", "0::/" + std::string(GROUP_BYTES, 'x') + "\n"},
          {"40/cgroup", "0::/" + std::string(GROUP_BYTES, 'x') + "\n"}, {"sys/kernel/sched_autogroup_enabled", "0\n"}},
         4},
        {"a nicer thread in another autogroup", others_run, 0, {{"20/autogroup", "/autogroup-16 nice 0\n"}}, 3},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir proc;
        lay_processes(proc);
        proc.put("loadavg", c.loadavg);
        // The changes are written after the layout so that they replace its files, and the scratch
        // directory is new for each case, so none carries over.
        for (const auto& [name, text] : c.changes)
            proc.put(name, text);
        EXPECT_EQ(tasks_competing(proc.path.c_str(), 40, c.own_nice), c.competing);
        EXPECT_EQ(tasks_competingBeside(proc.path.c_str(), 40, c.own_nice, tasks_running(proc.path.c_str())),
                  c.competing)
            << "loadavg's count read beforehand";
    }
    scratch_dir none;
    EXPECT_EQ(tasks_competing(none.file("absent").c_str(), 40, 0), 0u) << "no process file system";
}

TEST(CompetingTasks, TheTasksRunningBesideTheCallerAreLoadavgsLessTheCaller)
{
    // The caller is one of the running tasks in loadavg's fourth field, so 5/300 gives 4 and 1/300
    // gives 0. A line that ends before that field gives 0 as well, so the result does not tell a
    // failed read from an idle machine.
    struct running_case {
        const char* loadavg;
        unsigned running;
    } cases[] = {
        {"3.10 2.00 1.50 5/300 4242\n", 4},
        {"3.10 2.00 1.50 30/300 4242\n", 29},
        {"3.10 2.00 1.50 1/300 4242\n", 0},
        {"3.10 2.00\n", 0},
    };
    for (const running_case& c : cases) {
        SCOPED_TRACE(c.loadavg);
        scratch_dir proc;
        proc.put("loadavg", c.loadavg);
        EXPECT_EQ(tasks_running(proc.path.c_str()), c.running);
    }
    scratch_dir none;
    EXPECT_EQ(tasks_running(none.file("absent").c_str()), 0u) << "no process file system";
}

TEST(CompetingTasks, AScanCutShortTakesTheRunnableTasksItHasNotSeenToCompete)
{
    scratch_dir proc;
    proc.put("loadavg", "30.00 20.00 10.00 3/3000 4242\n");
    proc.put("10/stat", stat_line("loop", "R", 39, 19, 1));
    proc.put("20/stat", stat_line("loop", "R", 39, 19, 1));
    // These sleepers have higher pids than the two loops and use up the TASKS_READ_MAX processes a
    // scan reads, newest first, so it never gets down to 20 and 10.
    for (unsigned pid = 1000; pid < 1000 + TASKS_READ_MAX; pid++)
        proc.put(std::to_string(pid) + "/stat", stat_line("sleeper", "S", 20, 0, 1));
    // Loadavg's 3 less the caller leaves 2 running. Neither was seen, and both are taken to
    // compete, although the scan knows nothing of their nice values.
    EXPECT_EQ(tasks_competing(proc.path.c_str(), 40, 0), 2u);
    for (const char* pid : {"40", "999", "1000"})
        proc.put(std::string(pid) + "/cgroup", "0::/\n");
    proc.put("999/stat", stat_line("loop", "R", 39, 19, 1));
    // The scan's last read is now this loop, which runs but is too nice to compete, and 999 stays
    // beyond the limit. The 2 running less the 1 seen leaves 1; a scan that saw both would give 0.
    proc.put("1000/stat", stat_line("loop", "R", 39, 19, 1));
    EXPECT_EQ(tasks_competing(proc.path.c_str(), 40, 0), 1u) << "one of the two seen";
}

// The count of running tasks given stands for loadavg's: the scan reads as
// far as it says and not at all when it is 0.
TEST(CompetingTasks, ACountOfRunningTasksGivenStandsForLoadavgs)
{
    scratch_dir proc;
    lay_processes(proc);
    // Loadavg's own count, 1 less the caller, is 0, so a result above 0 shows that the given count
    // was used.
    proc.put("loadavg", "3.10 2.00 1.50 1/300 4242\n");
    // Newest first, a count of 1 is met by process 30, which is nicer; 3 takes in the two running
    // threads of 20, of which one competes; 4 reaches process 10 too. At 8 the processes run out
    // and the result stays 2.
    const unsigned cases[][2] = {{0, 0}, {1, 0}, {3, 1}, {4, 2}, {8, 2}};
    for (const auto& [running, competing] : cases)
        EXPECT_EQ(tasks_competingBeside(proc.path.c_str(), 40, 0, running), competing) << running << " running";
}

} // namespace
