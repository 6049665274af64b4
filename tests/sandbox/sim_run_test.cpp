// The launcher's whole run on the simulated Windows: what reaches the shell, which folders are
// granted what, and that every folder gets its list back on every path.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "folder_grant.hpp"
#include "run.hpp"
#include "sim_sandbox.hpp"
#include "windows_text.hpp"

namespace tovrel::sandbox {
namespace {

// The entry that belongs to someone other than the container, so the tests can tell that grants
// and undos leave other accounts' entries in place.
const std::string kUsers = "S-1-5-32-545";

// GoogleTest builds a new fixture for each test, so the simulation, the error text and the
// snapshot never carry over between tests. A test that launches several times in a loop has to
// reset whatever its checks read.
class SimRun : public ::testing::Test {
  protected:
    SimRun() {
        sim.folders["C:\\work"] = {};
        // The folders differ in the list they start with: one entry here, a null list for C:\open,
        // and a list that is present but empty for C:\notes.txt, which is also marked as not being
        // a folder. Null and empty must stay distinct, since comparing the lists tells them apart.
        sim.folders["C:\\tools"] = {true, std::vector<AccessEntry>{{kUsers, 0x1200A9, 3}}};
        sim.folders["C:\\open"] = {true, std::nullopt};
        sim.folders["C:\\notes.txt"] = {false, std::vector<AccessEntry>{}};
        // Taken last, once all the folders are set up, because expect_all_undone compares against
        // it.
        before = lists();
    }

    // Messages pile up in err across calls, so a test that launches repeatedly and compares the
    // text must clear it or expect it to stay empty.
    std::uint32_t run(const std::vector<std::string>& args) { return launch(args, sim, err); }

    // Copies the lists by value, so a snapshot taken while the shell runs still shows the grants
    // after launch has undone them.
    std::map<std::string, AccessList> lists() const {
        std::map<std::string, AccessList> out;
        for (const auto& [path, folder] : sim.folders) out[path] = folder.access;
        return out;
    }

    // Extracts the paths of successful writes from the event log, in order. "write C:\work" gives
    // "C:\work" once the six characters of "write " are cut; entries ending in " failed" changed
    // nothing and are left out.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& e : sim.events) {
            if (e.starts_with("write ") && !e.ends_with(" failed")) out.push_back(e.substr(6));
        }
        return out;
    }

    /// The grants were undone in reverse order, every list is as it was, nothing is held.
    void expect_all_undone() const {
        // Grants fill the first half of the writes and undos the second. For work, tools, open,
        // open, tools, work, the first half reads work, tools, open, and so does the second half
        // read from the back. A grant without its undo makes the count odd or the halves differ.
        const auto w = writes();
        ASSERT_EQ(w.size() % 2, 0u);
        const std::vector<std::string> made(w.begin(), w.begin() + w.size() / 2);
        const std::vector<std::string> undone(w.rbegin(), w.rbegin() + w.size() / 2);
        EXPECT_EQ(made, undone);
        if (!w.empty()) {
            // The grant lock spans every write, the undos included.
            const auto& e = sim.events;
            const auto first_write = std::find_if(
                e.begin(), e.end(), [](const std::string& s) { return s.starts_with("write "); });
            // A reverse iterator, so counting from rbegin up to it covers just the events after
            // the last write.
            const auto last_write = std::find_if(
                e.rbegin(), e.rend(), [](const std::string& s) { return s.starts_with("write "); });
            EXPECT_EQ(std::count(e.begin(), first_write, "lock"), 1);
            EXPECT_EQ(std::count(e.rbegin(), last_write, "unlock"), 1);
        }
        // The paths above only show that each write was paired; this shows that the contents came
        // back too.
        EXPECT_EQ(lists(), before);
        EXPECT_FALSE(sim.lock_held);
        EXPECT_FALSE(sim.attribute_list_live);
    }

    SimSandbox sim;
    std::ostringstream err;
    std::map<std::string, AccessList> before;
    // Mixes folders that get a grant with two that are skipped. The command holds a space, quotes
    // and a backslash right before a quote, the hard cases for command-line quoting.
    const std::vector<std::string> full_run = {"--cwd",
                                               "C:\\work",
                                               "--read",
                                               "C:\\tools",
                                               "--read",
                                               "C:\\missing",
                                               "--read",
                                               "C:\\notes.txt",
                                               "--read",
                                               "C:\\open",
                                               "--allow-network",
                                               "--",
                                               "Get-Item \"a b\\\""};
};

TEST_F(SimRun, StartsTheShellInTheContainerWithTheGrantsInForce) {
    sim.shell_exit_code = 7;
    std::map<std::string, AccessList> during;
    // The snapshot has to come from this hook, because the grants are gone by the time launch
    // returns.
    sim.while_running = [&] { during = lists(); };

    EXPECT_EQ(run(full_run), 7u);
    EXPECT_EQ(err.str(), "");

    ASSERT_TRUE(sim.spawned);
    const SimSpawn& s = *sim.spawned;
    EXPECT_EQ(s.application_name,
              to_wide_nul("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
    // The command becomes one quoted argument. Each inner quote gains a backslash, and the
    // backslash before the closing inner quote is doubled first, so one backslash and a quote turn
    // into three backslashes and a quote.
    EXPECT_EQ(s.command_line,
              to_wide_nul("powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass "
                          "-Command \"Get-Item \\\"a b\\\\\\\"\""));
    EXPECT_EQ(s.current_directory, to_wide_nul("C:\\work"));
    EXPECT_TRUE(s.inherit_handles);
    EXPECT_EQ(s.creation_flags, 0x80400u);
    EXPECT_EQ(s.handles, (std::vector<StandardHandle>{StandardHandle::Input, StandardHandle::Output,
                                                      StandardHandle::Error}));
    EXPECT_TRUE(s.in_job);
    // The single capability is there because of --allow-network; the interactive test runs without
    // that option and expects none.
    EXPECT_EQ(s.security, (SecurityCapabilities{sim.container_sid, {{"S-1-15-3-1", 4}}, 0}));

    const AccessEntry full{sim.container_sid, 0x1F01FF, 3};
    const AccessEntry read{sim.container_sid, 0x1200A9, 3};
    EXPECT_EQ(during["C:\\work"], AccessList(std::vector{full}));
    EXPECT_EQ(during["C:\\tools"],
              AccessList(std::vector<AccessEntry>{{kUsers, 0x1200A9, 3}, read}));
    // A null list let everyone in; the grant narrows it to the container for the run.
    EXPECT_EQ(during["C:\\open"], AccessList(std::vector{read}));
    EXPECT_EQ(during["C:\\notes.txt"], before["C:\\notes.txt"]);

    // A missing folder and a file are passed over without a word.
    EXPECT_EQ(writes(), (std::vector<std::string>{"C:\\work", "C:\\tools", "C:\\open", "C:\\open",
                                                  "C:\\tools", "C:\\work"}));
    expect_all_undone();
}

TEST_F(SimRun, InteractiveModeReadsFromStandardInputAndNeedsNoCapability) {
    EXPECT_EQ(run({"--cwd", "C:\\work", "--interactive"}), 0u);
    ASSERT_TRUE(sim.spawned);
    const std::string line =
        "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command -";
    // Checks the literal written in this test, not the launcher's output.
    EXPECT_EQ(line.size(), 76u);
    EXPECT_EQ(sim.spawned->command_line, to_wide_nul(line));
    EXPECT_EQ(sim.spawned->security, (SecurityCapabilities{sim.container_sid, {}, 0}));
    // Without --allow-network the lookup is not even attempted, so it cannot make such a run fail.
    EXPECT_EQ(std::count(sim.events.begin(), sim.events.end(), "derive capability"), 0);
}

TEST_F(SimRun, TheShellsExitCodeComesBackUnchanged) {
    // The last value uses the top bit, so a result cut to fewer bits would show. The launcher
    // returns 1 for its own failures, which is why the empty error text is checked as well.
    for (const std::uint32_t code : {0u, 7u, 0xC0000005u}) {
        sim.shell_exit_code = code;
        EXPECT_EQ(run({"--cwd", "C:\\work", "--", "exit"}), code);
    }
    EXPECT_EQ(err.str(), "");
}

TEST_F(SimRun, AnExistingProfileIsReusedSilently) {
    sim.profile_exists = true;
    EXPECT_EQ(run({"--cwd", "C:\\work", "--", "dir"}), 0u);
    EXPECT_EQ(err.str(), "");
    // Creation is tried first, and the SID is derived only after the profile turns out to exist.
    EXPECT_EQ(std::vector<std::string>(sim.events.begin(), sim.events.begin() + 2),
              (std::vector<std::string>{"create profile", "derive sid"}));
    EXPECT_TRUE(sim.spawned);
}

TEST_F(SimRun, AFailureAtAnyStepIsReportedAfterEveryGrantIsUndone) {
    const SystemCode denied = 0x80070005;
    const std::string why = "Access is denied. (0x80070005)";
    // setup runs after the simulation is rebuilt and before the launch, for cases that need a
    // changed starting state rather than, or besides, an injected failure.
    struct Case {
        std::vector<SimFailure> failures;
        std::string message;
        std::function<void(SimSandbox&)> setup = nullptr;
    };
    // Both failures in the first case must fire, so a failed creation still goes on to derive the
    // profile. A code with no known text, such as 0x80001234, is printed as the bare number.
    // Failing on C:\open comes after two grants, so the successful writes should be work, tools,
    // tools, work.
    const std::vector<Case> cases = {
        {{{SimStep::CreateProfile, denied}, {SimStep::DeriveProfile, denied}},
         "could not resolve the AppContainer profile: " + why},
        {{{SimStep::DeriveProfile, 0x80001234}},
         "could not resolve the AppContainer profile: 0x80001234",
         [](SimSandbox& s) { s.profile_exists = true; }},
        {{{SimStep::LockGrants, denied}}, "could not take the folder-grant lock: " + why},
        {{{SimStep::ReadAccess, denied, "C:\\work"}},
         "could not read the folder's permissions: " + why},
        {{{SimStep::BuildAccess, denied, "C:\\work"}}, "could not build the folder grant: " + why},
        {{{SimStep::WriteAccess, denied, "C:\\work"}},
         "could not grant access to the folder: " + why},
        {{{SimStep::ReadAccess, denied, "C:\\open"}},
         "could not read the folder's permissions: " + why},
        {{{SimStep::BuildAccess, denied, "C:\\tools"}}, "could not build the folder grant: " + why},
        {{{SimStep::WriteAccess, denied, "C:\\open"}},
         "could not grant access to the folder: " + why},
        {{{SimStep::DeriveCapability, denied}},
         "could not resolve the 'internetClient' capability: " + why},
        {{},
         "the 'internetClient' capability resolved to nothing",
         [](SimSandbox& s) { s.internet_client.capabilities.clear(); }},
        {{{SimStep::CreateJob, denied}}, "could not create the shell's job: " + why},
        {{{SimStep::InitAttributes, denied}}, "could not prepare the sandbox attributes: " + why},
        {{{SimStep::AttachContainer, denied}}, "could not attach the AppContainer: " + why},
        {{{SimStep::AttachHandles, denied}},
         "could not limit the shell to the standard handles: " + why},
        {{{SimStep::AttachJob, denied}}, "could not attach the shell's job: " + why},
        {{{SimStep::StartProcess, 0x80070002}},
         "could not start the sandboxed shell: The system cannot find the file specified. "
         "(0x80070002)"},
        {{{SimStep::ExitCode, denied}}, "could not read the shell's exit code: " + why},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sim = SimSandbox{};
        // These must match the fixture's constructor, since the snapshot in before is not taken
        // again.
        sim.folders["C:\\work"] = {};
        sim.folders["C:\\tools"] = {true, std::vector<AccessEntry>{{kUsers, 0x1200A9, 3}}};
        sim.folders["C:\\open"] = {true, std::nullopt};
        sim.folders["C:\\notes.txt"] = {false, std::vector<AccessEntry>{}};
        sim.failures = c.failures;
        if (c.setup) c.setup(sim);
        err.str("");

        EXPECT_EQ(run(full_run), 1u);
        EXPECT_EQ(err.str(), "tovrel-sandbox: " + c.message + "\n");
        EXPECT_TRUE(sim.failures.empty()) << "an injected failure never fired";
        expect_all_undone();
        // Reading the exit code is the only injected step that comes after the shell has started.
        // The empty check goes first because back() on an empty vector is undefined.
        if (c.failures.empty() || c.failures.back().step != SimStep::ExitCode) {
            EXPECT_FALSE(sim.spawned);
        } else {
            EXPECT_EQ(sim.events.back(), "unlock");
            EXPECT_NE(std::find(sim.events.begin(), sim.events.end(), "close"), sim.events.end());
        }
    }
}

// A missing --read folder is skipped, but the shell cannot start without its working folder, so
// here the same condition is an error. No write happens, and the undo check passes with an empty
// list of writes.
TEST_F(SimRun, AWorkingFolderThatDoesNotExistEndsTheRun) {
    EXPECT_EQ(run({"--cwd", "C:\\gone", "--", "dir"}), 1u);
    EXPECT_EQ(err.str(),
              "tovrel-sandbox: could not read the folder's permissions: The system cannot find "
              "the file specified. (0x80070002)\n");
    EXPECT_FALSE(sim.spawned);
    expect_all_undone();
}

TEST_F(SimRun, AFolderGrantedTwiceGetsItsOwnListBack) {
    // Reading the working folder replaces its full access for the run (SET_ACCESS); the two
    // read grants of one folder stack on each other.
    std::map<std::string, AccessList> during;
    sim.while_running = [&] { during = lists(); };
    EXPECT_EQ(run({"--cwd", "C:\\work", "--read", "C:\\tools", "--read", "C:\\tools", "--read",
                   "C:\\work", "--", "dir"}),
              0u);
    EXPECT_EQ(during["C:\\work"],
              AccessList(std::vector<AccessEntry>{{sim.container_sid, 0x1200A9, 3}}));
    // The second read grant leaves one container entry, not two, beside the entry that was there
    // before.
    EXPECT_EQ(during["C:\\tools"], AccessList(std::vector<AccessEntry>{
                                       {kUsers, 0x1200A9, 3}, {sim.container_sid, 0x1200A9, 3}}));
    expect_all_undone();
}

TEST_F(SimRun, AnEntryLeftByAKilledRunIsRemovedByTheNextRun) {
    // These lists are set after the snapshot was taken, so the test states the expected results
    // itself instead of calling expect_all_undone. Only the container's entry goes. C:\open ends
    // with an empty list, not a null one, which on Windows would admit everyone.
    sim.folders["C:\\work"].access =
        std::vector<AccessEntry>{{kUsers, 0x1200A9, 3}, {sim.container_sid, 0x1F01FF, 3}};
    sim.folders["C:\\open"].access = std::vector<AccessEntry>{{sim.container_sid, 0x1200A9, 3}};
    EXPECT_EQ(run({"--cwd", "C:\\work", "--read", "C:\\open", "--", "dir"}), 0u);
    EXPECT_EQ(sim.folders["C:\\work"].access,
              AccessList(std::vector<AccessEntry>{{kUsers, 0x1200A9, 3}}));
    EXPECT_EQ(sim.folders["C:\\open"].access, AccessList(std::vector<AccessEntry>{}));
}

TEST_F(SimRun, ClosingTheConsoleTakesTheGrantsBackAndAnInterruptDoesNot) {
    for (const ConsoleEvent event : {ConsoleEvent::Interrupt, ConsoleEvent::Close}) {
        // writes() and the lock counts read the whole log, so each round needs an empty one for
        // the two halves to describe a single run.
        sim.events.clear();
        std::map<std::string, AccessList> after_event;
        sim.while_running = [&] {
            ASSERT_TRUE(sim.console_handler);
            sim.console_handler(event);
            // Taken before launch returns, so it shows what the handler itself did. Windows ends
            // the process once a close handler returns, leaving no later chance to undo; after an
            // interrupt the shell is still running and needs its grants.
            after_event = lists();
        };
        EXPECT_EQ(run({"--cwd", "C:\\work", "--read", "C:\\tools", "--", "dir"}), 0u);
        if (event == ConsoleEvent::Close) {
            EXPECT_EQ(after_event, before);
        } else {
            EXPECT_NE(after_event, before);
        }
        // Undone once only, and the handler is gone with the run.
        expect_all_undone();
        EXPECT_FALSE(sim.console_handler);
    }
}

}  // namespace
}  // namespace tovrel::sandbox
