// The registry is process-wide and initialised once, so every test that
// needs it fresh runs its body in a new process (a death-test child of the
// "threadsafe" style re-runs only this test) and reports failures through
// its exit status.
#include "isam/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isam/field_types.h"
#include "isam/gate.h"
#include "isam/isam.h"
#include "index/index_state.h"
#include "isam/isam_tables.h"
#include "platform/posix_file.h"
#include "storage/engine_core.h"
#include "storage/errors.h"

namespace isam {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    previous_ = fs::current_path();
    // A death-test child re-runs SetUp: it must find the parent's directory.
    if (std::getenv("DB2_INSTANCE_TEST_PID") == nullptr) {
      ::setenv("DB2_INSTANCE_TEST_PID", std::to_string(::getpid()).c_str(), 1);
    }
    dir_ =
        fs::temp_directory_path() / (std::string("instance_test_") + std::getenv("DB2_INSTANCE_TEST_PID") +
                                     "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static std::string StatusLog() {
    std::ifstream in("ISAMSTAT.LOG");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs `body` in a fresh process; the test fails when any check in it did.
  template <class Body>
  static void InFreshProcess(Body body) {
    EXPECT_EXIT(
        {
          body();
          std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  fs::path previous_;
  fs::path dir_;
};

// Runs `fn` on a new thread and waits for it.
template <class Fn>
void OnThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

TEST_F(InstanceTest, StartChecksAndUndo) {
  InFreshProcess([] {
    EXPECT_EQ(StartIsam(6, 250, 8), kErrStartBeforeRegistry);
    EXPECT_EQ(StopIsam(), kErrNone);  // before any start
    ASSERT_EQ(InitInstanceRegistry(0, 3), kErrNone);
    EXPECT_EQ(InitInstanceRegistry(5, 0), kErrAlreadyStarted);
    EXPECT_EQ(StopIsam(), kErrNone);

    struct Case {
      std::int16_t maxFiles;
      std::int16_t sectorCount;
      IsamError err;
    };
    const Case refused[] = {{1025, 8, kErrMaxFilesAbove1024},
                            {1022, 8, kErrMaxFilesAbove1021},
                            {-1, 8, kErrBadStartArgument},
                            {250, 0, kErrBadStartArgument},
                            {250, -8, kErrBadStartArgument}};
    for (const Case& c : refused) {
      EXPECT_EQ(StartIsam(6, c.maxFiles, c.sectorCount), c.err) << c.maxFiles << "/" << c.sectorCount;
      EXPECT_EQ(FindInstance({}), nullptr) << "a failed start leaves no instance";
    }

    ASSERT_EQ(StartIsam(6, 250, 8), kErrNone);
    EngineInstance* inst = FindInstance({});
    ASSERT_NE(inst, nullptr);
    EXPECT_TRUE(inst->isamStarted);
    EXPECT_EQ(inst->core.nodeSize, 1024U);
    EXPECT_EQ(inst->indexBuffers, 6);
    EXPECT_EQ(inst->dataBuffers, 6);
    EXPECT_EQ(inst->fileSlots, 253);
    EXPECT_EQ(inst->tables.entries.size(), 253U);
    EXPECT_EQ(inst->core.files.size(), 253U);
    EXPECT_EQ(inst->userProfile, kStartUserProfile);
    EXPECT_EQ(inst->readRetries, 10);
    EXPECT_EQ(inst->isamError, 0);
    EXPECT_EQ(inst->core.dataExtension, ".dat");
    EXPECT_EQ(inst->core.indexExtension, ".idx");
    EXPECT_EQ(CurrentInstanceName(), std::to_string(platform::CurrentThreadId()));
    EXPECT_EQ(CallerSystemCode(), 0);

    EXPECT_EQ(StartIsam(6, 250, 8), kErrAlreadyRegistered);
    EXPECT_TRUE(inst->isamStarted) << "the second start leaves the first alone";
    EXPECT_EQ(StopIsam(), kErrNone);
    EXPECT_FALSE(inst->isamStarted);
    EXPECT_EQ(FindInstance({}), inst) << "a stopped instance stays registered";
    EXPECT_EQ(StopIsam(), kErrNone);

    // Unregistered, the thread may start again and gets its block back.
    EXPECT_EQ(StopAndUnregister(), kErrNone);
    EXPECT_EQ(FindInstance({}), nullptr);
    ASSERT_EQ(StartIsam(2, 0, 8), kErrNone);
    EXPECT_EQ(FindInstance({}), inst);
    EXPECT_EQ(inst->indexBuffers, 3) << "fewer than 3 index buffers become 3";
    EXPECT_EQ(inst->fileSlots, 3);
    EXPECT_EQ(StopAndUnregister(), kErrNone);
  });
}

TEST_F(InstanceTest, LargeSectorCountIsCutAndBuffersMultiplied) {
  InFreshProcess([] {
    ASSERT_EQ(InitInstanceRegistry(0, 3), kErrNone);
    ASSERT_EQ(StartIsam(6, 250, 1024), kErrNone);
    EngineInstance* inst = FindInstance({});
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->core.nodeSize, 65536U);
    EXPECT_EQ(inst->indexBuffers, 12);
    EXPECT_EQ(inst->dataBuffers, 12);
    const std::string log = StatusLog();
    EXPECT_NE(log.find("\tMaximum PAGE_SIZE: 65536\n"), std::string::npos) << log;
    EXPECT_EQ(StopIsam(), kErrNone);
  });
}

TEST_F(InstanceTest, FixedRegistryTakesTwoThreads) {
  InFreshProcess([] {
    ASSERT_EQ(InitInstanceRegistry(0, 3), kErrNone);            // one slot plus one extra, fixed
    EXPECT_EQ(InitInstanceRegistry(8, 0), kErrAlreadyStarted);  // and stays so
    ASSERT_EQ(StartIsam(6, 10, 8), kErrNone);
    EngineInstance* mine = FindInstance({});

    // The second thread stays alive (and registered) while the third tries.
    std::mutex m;
    std::condition_variable cv;
    bool secondStarted = false;
    bool thirdDone = false;
    IsamError second = -1;
    EngineInstance* secondInstance = nullptr;
    std::thread t2([&] {
      second = StartIsam(6, 10, 8);
      secondInstance = FindInstance({});
      std::unique_lock<std::mutex> lock(m);
      secondStarted = true;
      cv.notify_all();
      cv.wait(lock, [&] { return thirdDone; });
      StopIsam();
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return secondStarted; });
    }
    IsamError third = -1;
    OnThread([&] {
      third = StartIsam(6, 10, 8);
      EXPECT_EQ(FindInstance({}), nullptr);
    });
    {
      std::lock_guard<std::mutex> lock(m);
      thirdDone = true;
      cv.notify_all();
    }
    t2.join();
    EXPECT_EQ(second, kErrNone);
    EXPECT_NE(secondInstance, nullptr);
    EXPECT_NE(secondInstance, mine);
    EXPECT_EQ(third, kErrRegistryFull);
    // Both registered instances can be found by name; the current one is
    // still ours after the others' calls.
    EXPECT_EQ(FindInstance(secondInstance->instanceName.data()), secondInstance);
    EXPECT_EQ(FindInstance(mine->instanceName.data()), mine);
    EXPECT_EQ(FindInstance("no such name"), nullptr);
    EXPECT_EQ(StopIsam(), kErrNone);
  });
}

TEST_F(InstanceTest, GateAnswersAndCells) {
  InFreshProcess([] {
    ASSERT_EQ(InitInstanceRegistry(1, 0), kErrNone);

    // A thread that never registered: 129, the operation does not run.
    bool ran = false;
    OnThread([&] {
      EXPECT_EQ(GatedCall(fn::kSetIsamLockMode, [&] { ran = true; }), kErrNoInstance);
      EXPECT_EQ(GatedCall(0x0100, [&] { ran = true; }), kErrNoInstance);  // the instance check comes first
      EXPECT_EQ(GatedCall(0x01E8, [&] { ran = true; }), kErrNoInstance);
    });
    EXPECT_FALSE(ran);
    ASSERT_EQ(StartIsam(6, 10, 8), kErrNone);
    OnThread([&] { EXPECT_EQ(GatedCall(fn::kAddIsamRecord, [&] { ran = true; }), kErrNoInstance); });
    EXPECT_FALSE(ran);
    EngineInstance* inst = FindInstance({});

    // Function numbers that name no operation.
    struct Bad {
      std::uint16_t number;
      bool logged;
    };
    const Bad bad[] = {{0x0100, false}, {0x01E8, false}, {0x0105, true}, {296 | 0x0200, true}};
    for (const Bad& b : bad) {
      EXPECT_EQ(GatedCall(b.number, [&] { ran = true; }), kErrBadFunction) << b.number;
      EXPECT_EQ(inst->core.errorCode, kErrBadFunction) << b.number;
      const bool logged =
          StatusLog().find("Bad raw function #. fn: " + std::to_string(b.number)) != std::string::npos;
      EXPECT_EQ(logged, b.logged) << b.number;
    }
    EXPECT_FALSE(ran);

    // The answer lands in the cell the number chooses; isamError takes
    // errorCode when the operation left it 0; every call clears the old ones.
    EXPECT_EQ(GatedCall(fn::kAddIsamRecord, [] { storage::Core().errorCode = 36; }), 36);
    EXPECT_EQ(inst->isamError, 36);
    EXPECT_EQ(GatedCall(fn::kAddIsamRecord, [] { SetIsamError(2, 7); }), 2);
    EXPECT_EQ(IsamErrorFile(), 7);
    EXPECT_EQ(GatedCall(fn::kAddIsamRecord, [] { return kErrNone; }), kErrNone);
    EXPECT_EQ(GatedCall(fn::kPutRecordSchema, [] { return kErrFieldLengthRequired; }), 432);
    EXPECT_EQ(inst->core.errorCode, 432);
    EXPECT_EQ(GatedCall(fn::kAddResource, [] { SetIsamError(5, 1); }), kErrNone)
        << "errorCode functions do not answer isamError";
    // Inside, the layers see the caller's state.
    GatedCall(fn::kFirstIsamRecord, [&] {
      EXPECT_EQ(CurrentInstance(), inst);
      EXPECT_EQ(storage::CurrentCore(), &inst->core);
      EXPECT_EQ(idx::State(), &inst->indexState);
      EXPECT_EQ(&Tables(), &inst->tables);
    });
    EXPECT_EQ(StopIsam(), kErrNone);
  });
}

TEST_F(InstanceTest, ThreadsRunSideBySideEachWithItsOwnInstance) {
  InFreshProcess([] {
    ASSERT_EQ(InitInstanceRegistry(1, 0), kErrNone);  // grows by one slot at a time
    constexpr int kThreads = 6;
    constexpr int kCalls = 300;
    std::atomic<int> wrongInstance{0};
    std::vector<std::thread> threads;
    std::vector<IsamError> started(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        started[static_cast<std::size_t>(t)] = StartIsam(3, 4, 8);
        EngineInstance* own = FindInstance({});
        for (int i = 0; i < kCalls; ++i) {
          GatedCall(fn::kAddIsamRecord, [&] {
            if (CurrentInstance() != own || own->ownerThread != std::this_thread::get_id() ||
                storage::CurrentCore() != &own->core || idx::State() != &own->indexState ||
                &Tables() != &own->tables) {
              ++wrongInstance;
            }
            std::this_thread::yield();
          });
        }
        StopIsam();
      });
    }
    for (std::thread& t : threads) t.join();
    for (IsamError e : started) EXPECT_EQ(e, kErrNone);
    EXPECT_EQ(wrongInstance.load(), 0);
  });
}

// Two threads inside the engine at the same moment: the first waits inside
// for the second to come in (a gate that serialised would keep it out).
// By default the gate keeps a second thread out while the first is inside;
// side by side, the second enters at once.
TEST_F(InstanceTest, ASecondThreadEntersWhileTheFirstIsInsideOnlySideBySide) {
  for (const bool sideBySide : {false, true}) {
    SCOPED_TRACE(sideBySide ? "side by side" : "one at a time");
    InFreshProcess([sideBySide] {
      ASSERT_EQ(InitInstanceRegistry(2, 0), kErrNone);
      ASSERT_EQ(StartIsam(6, 10, 8), kErrNone);
      SetThreadsSideBySide(sideBySide);
      std::mutex m;
      std::condition_variable cv;
      bool firstInside = false;
      bool secondInside = false;
      bool sawSecond = false;
      std::thread second([&] {
        ASSERT_EQ(StartIsam(6, 10, 8), kErrNone);
        {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return firstInside; });
        }
        GatedCall(fn::kFirstIsamRecord, [&] {
          std::lock_guard<std::mutex> lock(m);
          secondInside = true;
          cv.notify_all();
        });
        StopAndUnregister();
      });
      GatedCall(fn::kFirstIsamRecord, [&] {
        std::unique_lock<std::mutex> lock(m);
        firstInside = true;
        cv.notify_all();
        // Side by side the second thread comes in at once; one at a time it
        // waits at the gate until this call has left.
        sawSecond = cv.wait_for(lock, std::chrono::milliseconds(sideBySide ? 10000 : 300),
                                [&] { return secondInside; });
      });
      second.join();
      EXPECT_EQ(sawSecond, sideBySide);
      EXPECT_TRUE(secondInside);
      SetThreadsSideBySide(false);
      EXPECT_EQ(StopIsam(), kErrNone);
    });
  }
}

TEST_F(InstanceTest, RegistrationRules) {
  InFreshProcess([] {
    ASSERT_EQ(InitInstanceRegistry(2, 0), kErrNone);
    EXPECT_EQ(RegisterInstance("worker"), kErrNameGiven);
    ASSERT_EQ(RegisterInstance({}), kErrNone);  // returns inside the engine
    EngineInstance* inst = CurrentInstance();
    ASSERT_NE(inst, nullptr);
    leaveGate(fn::kRegistration);
    EXPECT_EQ(RegisterInstance({}), kErrAlreadyRegistered);  // and left the engine again
    EXPECT_EQ(FindInstance({}), inst);

    // Selection by name and by thread; a thread without an instance parks
    // the list and the next selection brings it back.
    enterGate(fn::kRegistration);
    EXPECT_EQ(SelectInstance("nobody"), kErrInstanceNotFound);
    EXPECT_EQ(CurrentInstance(), inst);
    EXPECT_EQ(SelectInstance(inst->instanceName.data()), kErrNone);
    leaveGate(fn::kRegistration);
    OnThread([] {
      EXPECT_EQ(enterGate(fn::kRegistration), nullptr);
      EXPECT_EQ(CurrentInstanceName(), "");
      leaveGate(fn::kRegistration);
    });
    EXPECT_EQ(enterGate(fn::kRegistration), inst);
    EXPECT_EQ(UnregisterInstance(), kErrNone);
    EXPECT_EQ(CurrentInstance(), nullptr);
    EXPECT_EQ(UnregisterInstance(), kErrNoInstanceAtAll);
    EXPECT_EQ(SelectInstance({}), kErrNoInstanceAtAll);
    leaveGate(fn::kRegistration);
    EXPECT_EQ(FindInstance({}), nullptr);
  });
}

TEST_F(InstanceTest, RecursiveEntryEndsTheProcess) {
  EXPECT_EXIT(
      {
        InitInstanceRegistry(1, 0);
        StartIsam(6, 10, 8);
        GatedCall(fn::kAddIsamRecord, [] { GatedCall(fn::kFirstIsamRecord, [] {}); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(kErrFatalRecursiveEnter & 0xFF), "");
  const std::string log = StatusLog();
  EXPECT_NE(log.find("\tRecursive enterGate:: " + std::to_string(fn::kFirstIsamRecord)), std::string::npos)
      << log;
  EXPECT_NE(log.find("Unexpected internal ISAM engine error #1101"), std::string::npos) << log;
}

TEST_F(InstanceTest, LeavingWithoutEnteringEndsTheProcess) {
  EXPECT_EXIT(
      {
        leaveGate(fn::kAddIsamRecord);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kErrFatalZeroLeave & 0xFF), "");
  EXPECT_NE(StatusLog().find("Zero leaveGate:: 296"), std::string::npos) << StatusLog();
  // Above 231 the gate is open: nothing to leave, nothing fatal.
  leaveGate(0x01F0);
}

}  // namespace
}  // namespace isam
