#include "kvm_sim_platform.h"

#include <gtest/gtest.h>

#include <string>

#include "kvm_platform.h"

namespace {

TEST(SimPlatform, InstallsEveryServiceAndRestoresThePreviousPlatform) {
  const TKvmPlatform before = KvmPlatform();
  {
    TKvmSimPlatform sim;
    const TKvmPlatform& p = KvmPlatform();
    EXPECT_EQ(p.Clock, &sim.desk.clock);
    EXPECT_EQ(p.Display, &sim.display);
    EXPECT_EQ(p.Session, &sim.session);
    EXPECT_EQ(p.Gdi, &sim.gdi);
    EXPECT_EQ(p.Cursor, &sim.cursor);
    EXPECT_EQ(p.Input, &sim.input);
    EXPECT_EQ(p.Duplication, &sim.duplication);
    EXPECT_EQ(p.Clipboard, &sim.clipboard);
    {
      TKvmSimPlatform inner;
      EXPECT_EQ(KvmPlatform().Gdi, &inner.gdi);
      EXPECT_EQ(KvmPlatform().Clock, &inner.desk.clock);
    }
    EXPECT_EQ(KvmPlatform().Gdi, &sim.gdi);
    EXPECT_EQ(KvmPlatform().Clock, &sim.desk.clock);
  }
  EXPECT_EQ(KvmPlatform().Clock, before.Clock);
  EXPECT_EQ(KvmPlatform().Gdi, before.Gdi);
  EXPECT_EQ(KvmPlatform().Duplication, before.Duplication);
  EXPECT_EQ(KvmPlatform().Clipboard, before.Clipboard);
}

// The services are views of one desktop: a change made through one is seen by the others.
TEST(SimPlatform, ServicesShareOneDesktop) {
  TKvmSimPlatform sim;
  const uint64_t second = sim.desk.AddMonitor({1920, 0, 800, 600}, "\\\\.\\DISPLAY2");
  TKvmMonitorInfo info;
  ASSERT_TRUE(KvmPlatform().Display->GetMonitorInfo(second, info));
  EXPECT_EQ(info.Monitor.Left, 1920);
  TKvmDuplRect rect;
  ASSERT_TRUE(KvmPlatform().Duplication->MonitorRect(second, &rect));

  sim.desk.clock.Advance(250);
  EXPECT_EQ(KvmPlatform().Clock->NowMs(), sim.desk.clock.NowMs());

  ASSERT_TRUE(KvmPlatform().Input->LockWorkStation());
  EXPECT_TRUE(sim.desk.WorkstationLocked());
  const uint64_t desktop = KvmPlatform().Session->OpenInputDesktop();
  ASSERT_NE(desktop, 0u);
  std::u16string name;
  EXPECT_TRUE(KvmPlatform().Session->DesktopName(desktop, name));
  EXPECT_EQ(name, u"Winlogon");
  KvmPlatform().Session->CloseDesktop(desktop);
}

}  // namespace
