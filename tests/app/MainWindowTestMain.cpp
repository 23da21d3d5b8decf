// One QApplication for the whole program. The main window starts a device search while it is
// built, so the program leaves the machine's network first: a private namespace with no links up.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <QApplication>

#include "MainWindowFixture.h"
#include "SearchMethods.h"

namespace {

const bool g_isolated = [] { return geteuid() == 0 && unshare(CLONE_NEWNET) == 0; }();

class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "app_mainwindow_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        // The window's searches find nothing and end at once: these tests are about the window.
        SearchMethods& m = SearchMethods::current();
        m.startMulti = [](const char*, SearchMethods::MultiCallback cb, void* user) -> void* {
            cb(nullptr, user);
            return reinterpret_cast<void*>(1);
        };
        m.stopMulti = [](void*) { return 0; };
        m.startSdk = [](const JTNetSearchDevParam* p) {
            p->callback(nullptr, p->user);
            return true;
        };
        m.startOnvif = [](JTNetSearchDevParam* p) -> void* {
            p->callback(nullptr, p->user);
            return reinterpret_cast<void*>(1);
        };
        m.stopOnvif = [](void** h) { *h = nullptr; };
    }
    void TearDown() override
    {
        delete app_;
        app_ = nullptr;
    }

private:
    QApplication* app_ = nullptr;
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace

bool networkIsolated()
{
    return g_isolated;
}
