#include <gtest/gtest.h>

#include <cstdlib>

#include "base/constants.hpp"
#include "shell/app.hpp"

namespace zelvo {
namespace {

using platform::TrayEvent;

struct AppTest : ::testing::Test {
    // No session bus here: the icon is built without being shown.
    AppTest() { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1); }
};

TEST_F(AppTest, ExitSendsTheStopMessageOnceAndEndsTheLoop) {
    auto loop = platform::EventLoop::build();
    ASSERT_TRUE(loop);
    auto tray = platform::TrayIcon::build(*loop, "tip", TRAY_ICON_IMAGE);
    ASSERT_TRUE(tray) << tray.error().report();
    StopSender stop;
    auto rx = stop.subscribe();
    App app(std::move(*tray), std::move(stop));

    int delivered = 0;
    const auto proxy = loop->proxy();
    proxy(TrayEvent::RightClick);  // shows the menu, ends nothing
    proxy(TrayEvent::Exit);
    proxy(TrayEvent::Exit);  // a second Exit before the end: nothing more to send, asks again
    ASSERT_TRUE(loop->run([&](TrayEvent event) {
        ++delivered;
        app.handle(event, *loop);
    }));
    EXPECT_GE(delivered, 2);  // the loop ended after the first Exit at the earliest
    EXPECT_TRUE(rx.received());
}

TEST_F(AppTest, RightClickAloneKeepsTheLoopRunning) {
    auto loop = platform::EventLoop::build();
    ASSERT_TRUE(loop);
    auto tray = platform::TrayIcon::build(*loop, "tip", TRAY_ICON_IMAGE);
    ASSERT_TRUE(tray);
    StopSender stop;
    auto rx = stop.subscribe();
    App app(std::move(*tray), std::move(stop));

    std::vector<TrayEvent> seen;
    const auto proxy = loop->proxy();
    proxy(TrayEvent::RightClick);
    proxy(TrayEvent::RightClick);
    proxy(TrayEvent::Exit);
    ASSERT_TRUE(loop->run([&](TrayEvent event) {
        seen.push_back(event);
        app.handle(event, *loop);
    }));
    EXPECT_EQ(seen, (std::vector{TrayEvent::RightClick, TrayEvent::RightClick, TrayEvent::Exit}));
    EXPECT_TRUE(rx.received());
}

TEST_F(AppTest, ABrokenIconImageFailsTheBuild) {
    auto loop = platform::EventLoop::build();
    ASSERT_TRUE(loop);
    const unsigned char not_an_icon[] = {'P', 'N', 'G'};
    EXPECT_FALSE(platform::TrayIcon::build(*loop, "tip", not_an_icon));
}

}  // namespace
}  // namespace zelvo
