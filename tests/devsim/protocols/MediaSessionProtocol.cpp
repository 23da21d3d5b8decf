// "media": the device side of the media session on every device's media port (TCP): login
// answer, SRP-6a in an envelope mode or credentials without it, heartbeats, canned answers and
// pushed alarms. Shares the media port with "privproto": run one of the two.
// Settings: media.srp (0, 2 or 4; default 4), media.plain (1: plain answer heads),
// media.heartbeat (0: heartbeats go unanswered), media.alarm_sub (sub type of pushed alarms),
// media.config_pages (1: the device keeps its parameter pages, among them the user list (505)
// whose first password is the login's, the restore-defaults flags (521) and a camera's streams,
// clock, display and parameter set (CameraPages.h), and accepts the reboot command (303), the PTZ
// commands (101, among them the PTZ defaults) and the factory identity (700), whose name and type
// go into the device table so the searches report them),
// media.upgrade (1: the device takes firmware upgrades of every form, UpgradeDevice.h).
// After a network change (any road) a device listens on its new address and media port. Its
// password is the table's (one account per device): whatever another road sets there (an
// activation, a change over the web API) is what its next login must give, and a password set on
// its user page (it must meet the family's rule, PasswordRule.h) goes into the table.
// Commands: SIGUSR1 drops every connection; SIGUSR2 pushes one alarm to every logged-in session.
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "../Protocol.h"
#include "AddressFollower.h"
#include "CameraPages.h"
#include "MediaSessionDevice.h"
#include "ParamStore.h"
#include "PasswordRule.h"
#include "UserAccounts.h"
#include "UpgradeDevice.h"

#include <msg_types.h>

namespace devsim {
namespace {

class MediaSessionProtocol : public Protocol {
public:
    bool start(Context& ctx) override
    {
        const long srp = ctx.options.settingInt("media.srp", 4);
        if (srp != 0 && srp != 2 && srp != 4) {
            ctx.log.info("media: bad media.srp");
            return false;
        }
        alarm_sub_ = static_cast<uint16_t>(ctx.options.settingInt("media.alarm_sub", 1));
        for (const auto& d : ctx.devices.snapshot()) {
            MediaSessionConfig cfg;
            cfg.user = d.user;
            cfg.password = d.password;
            cfg.srp_mode = static_cast<int>(srp);
            cfg.plain_answers = ctx.options.settingInt("media.plain", 0) != 0;
            cfg.answer_heartbeats = ctx.options.settingInt("media.heartbeat", 1) != 0;
            // A device that takes a firmware image slowly: bytes per read and the pause between.
            cfg.slow_read_bytes = static_cast<size_t>(ctx.options.settingInt("media.slow_read_bytes", 0));
            cfg.slow_read_ms = static_cast<int>(ctx.options.settingInt("media.slow_read_ms", 10));
            cfg.slow_receive_buffer = static_cast<int>(ctx.options.settingInt("media.slow_receive_buffer", 0));
            cfg.user_key = d.index + 1;
            // One account per device: every login takes the password the table holds now.
            cfg.current_password = [table = &ctx.devices, index = size_t(d.index)] {
                const auto dev = table->get(index);
                return dev ? dev->password : std::string();
            };
            auto dev = std::make_shared<MediaSessionDevice>(ctx.io, cfg);
            const std::string ip = ipv4Text(d.ipv4);
            if (!dev->start(ip, d.mediaPort)) {
                ctx.log.info("media: listen %s:%u failed; device skipped", ip.c_str(), d.mediaPort);
                continue;
            }
            if (ctx.options.settingInt("media.config_pages", 0) != 0) {
                auto store = std::make_shared<ParamStore>();
                store->attach(*dev);
                store->put(505, user_page(cfg.user, cfg.password));
                put_camera_pages(*store, d);
                keepOneAccount(*store, ctx.devices, d.index, PasswordRule::fromOptions(ctx.options));
                dev->set_answers(303, 0, {{0, {}, 0}});
                dev->set_answers(wznet::kMainPtzControl, 0xFFFF, {{0, {}, 0}});
                store->on_stored(kFactoryIdentity, [table = &ctx.devices, index = size_t(d.index)](const StoredPage& p) {
                    apply_identity(*table, index, p.head);
                });
                stores_.push_back(std::move(store));
            }
            if (ctx.options.settingInt("media.upgrade", 0) != 0) {
                auto up = std::make_shared<UpgradeDevice>(UpgradeDeviceConfig{});
                up->attach(*dev);
                upgrades_.push_back(std::move(up));
            }
            byIndex_[d.index] = dev;
            devices_.push_back(std::move(dev));
        }
        follower_ = std::make_unique<AddressFollower>(ctx, [this](size_t index, const DevicePlace& now) {
            auto it = byIndex_.find(index);
            if (it != byIndex_.end())
                it->second->move_to(now.ip, now.mediaPort);
        });
        follower_->start();
        signals_ = std::make_unique<boost::asio::signal_set>(ctx.io, SIGUSR1, SIGUSR2);
        wait();
        return true;
    }

    void stop() override
    {
        if (follower_)
            follower_->stop();
        follower_.reset();
        if (signals_) {
            boost::system::error_code ig;
            signals_->cancel(ig);
        }
        for (auto& d : devices_)
            d->stop();
        devices_.clear();
        stores_.clear();
        upgrades_.clear();
        byIndex_.clear();
    }

private:
    static constexpr uint16_t kFactoryIdentity = 700;
    static constexpr uint16_t kRuleNotMet = 1;

    // The device has one account whatever the road: a password set on the user page must meet
    // the family's rule, and goes into the table, whose password every road's login takes.
    static void keepOneAccount(ParamStore& store, DeviceTable& table, size_t index, const PasswordRule& rule)
    {
        store.check_sets(kUserPage, [&table, index, rule](const std::vector<std::vector<uint8_t>>& records) {
            if (records.empty())
                return uint16_t(0);
            const auto dev = table.get(index);
            const std::string user = dev ? dev->user : std::string();
            return rule.allows(user_record_password(records.front()), user) ? uint16_t(0) : kRuleNotMet;
        });
        store.on_stored(kUserPage, [&table, index](const StoredPage& p) {
            if (p.records.empty())
                return;
            const std::string password = user_record_password(p.records.front());
            table.update(index, [&password](Device& d) { d.password = password; });
        });
    }

    // The factory identity record: u32 size, u32 mask of the fields it carries, the type at 136
    // (mask 0x10) and the name at 168 (mask 0x20), 32 bytes each.
    static void apply_identity(DeviceTable& table, size_t index, const std::vector<uint8_t>& record)
    {
        if (record.size() < 200)
            return;
        const uint32_t mask = uint32_t(record[4]) | uint32_t(record[5]) << 8 | uint32_t(record[6]) << 16 |
                              uint32_t(record[7]) << 24;
        const auto text = [&record](size_t at) {
            const char* p = reinterpret_cast<const char*>(record.data() + at);
            return std::string(p, strnlen(p, 32));
        };
        table.update(index, [&](Device& d) {
            if (mask & 0x10)
                d.model = text(136);
            if (mask & 0x20)
                d.name = text(168);
        });
    }

    void wait()
    {
        signals_->async_wait([this](const boost::system::error_code& ec, int sig) {
            if (ec)
                return;
            for (auto& d : devices_) {
                if (sig == SIGUSR1)
                    d->drop_connections();
                else
                    d->push_alarm(alarm_sub_, {1, 2, 3, 4});
            }
            wait();
        });
    }

    std::vector<std::shared_ptr<MediaSessionDevice>> devices_;
    std::vector<std::shared_ptr<ParamStore>> stores_;
    std::vector<std::shared_ptr<UpgradeDevice>> upgrades_;
    std::map<size_t, std::shared_ptr<MediaSessionDevice>> byIndex_;
    std::unique_ptr<AddressFollower> follower_;
    std::unique_ptr<boost::asio::signal_set> signals_;
    uint16_t alarm_sub_ = 1;
};

}  // namespace

DEVSIM_PROTOCOL(MediaSessionProtocol, "media", "media session on the media port: login, SRP-6a, heartbeats, timed requests, alarms")

}  // namespace devsim
