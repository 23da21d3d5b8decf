/*
 * Holds the VV kit and the TUTK kit in use and hands them out by reference. Both slots start
 * empty; asking for a kit whose slot is empty first fills it with an absent kit, whose calls fail.
 * Installing a kit replaces the slot's content, and one mutex covers both slots.
 */
#include "p2p_kits.h"

#include <mutex>

namespace p2p_kits {

namespace {

// present() is false and each call that returns an int gives -1, so a caller that goes on without
// asking present() still meets a failure, from init onward.
class absent_vv : public vv_kit {
public:
    bool present() const override { return false; }
    int init(int, const char*, int, const char*, const char*) override { return -1; }
    int status(int) override { return -1; }
    int query(int, const char*) override { return -1; }
    int query_ex(int, const char*, char*, int, char*, int) override { return -1; }
    int add_port(int, const char*, int, int) override { return -1; }
    int port_status(int, int, vv_port_stats*) override { return -1; }
    int del_port(int, int) override { return -1; }
    void exit(int) override {}
};

class absent_tutk : public tutk_kit {
public:
    bool present() const override { return false; }
    int set_region(int) override { return -1; }
    int agent_initialize(int) override { return -1; }
    int set_connection_option(const uint8_t*) override { return -1; }
    int setup_connection_timeout(int) override { return -1; }
    int get_free_session() override { return -1; }
    int connect_parallel(const char*, int, const uint8_t*, int, int*) override { return -1; }
    int port_mapping(int, int, int) override { return -1; }
    int session_check_ex(int, tutk_session_info*) override { return -1; }
    int stop_port_mapping(int) override { return -1; }
    int abort(int) override { return -1; }
    int connect_stop_parallel(const char*, int) override { return -1; }
    int check_online(const char*, int*, int, int) override { return -1; }
    int deinitialize() override { return -1; }
};

std::mutex g_mutex;
std::shared_ptr<vv_kit> g_vv;
std::shared_ptr<tutk_kit> g_tutk;

}  // namespace

vv_kit& vv()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Tested under the lock, so two threads that ask first at the same moment share one absent
    // kit.
    if (!g_vv)
        g_vv = std::make_shared<absent_vv>();
    return *g_vv;
}

tutk_kit& tutk()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tutk)
        g_tutk = std::make_shared<absent_tutk>();
    return *g_tutk;
}

void install_vv(std::shared_ptr<vv_kit> kit)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null kit empties the slot; the next vv() call finds it empty and creates a new absent kit.
    g_vv = std::move(kit);
}

void install_tutk(std::shared_ptr<tutk_kit> kit)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tutk = std::move(kit);
}

kit_settings& kit_settings::instance()
{
    // Constructed on the first call with the header's defaults. The reference lets a caller change
    // the settings for the whole process.
    static kit_settings s;
    return s;
}

}  // namespace p2p_kits
