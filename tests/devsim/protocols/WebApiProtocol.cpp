// "webapi": the device's HTTP(S) JSON web API on every device's web port (see WebApiDevice.h).
// Settings: webapi.https (1: TLS with webapi.cert and webapi.key, PEM files), webapi.poll_ms
// (how long an event check waits), webapi.cgi_media (1: the media-port CGI pages name the
// device's media port and carry "FirstLoginFlag"; else they answer 404), webapi.first_login (1: the device waits for its
// first login), webapi.iterations (PBKDF2 count of the key exchange), webapi.fault
// ("<path>:<stall|500|refuse|notjson|redirect>[:<result or location>][@<device selector>]", several
// separated by ";"; without a selector every device shows it),
// webapi.restart_ms (> 0: after a firmware upload the device restarts, silent on every protocol
// that reads the table's "down" mark, for this long), webapi.never_back (a device selector: those
// devices stay down after their restart), webapi.delay_ms with webapi.slow (a device selector:
// those devices answer every request this late), webapi.factory_types (a device selector: those
// devices offer the kinds of factory reset, "restore_to_inactive", "restore_defaults" and
// "factory_defaults", besides their groups).
// A name or type written over the web API goes into the device table, so the searches report it;
// so does a new password (one account per device; it must meet the family's rule, PasswordRule.h);
// after a network change (any road) a device's web API listens on its new address and port.
#include "../Protocol.h"
#include "../Selector.h"
#include "AddressFollower.h"
#include "PasswordRule.h"
#include "WebApiDevice.h"

#include <map>
#include <memory>
#include <vector>

namespace devsim {
namespace {

class WebApiProtocol : public Protocol {
public:
    bool start(Context& ctx) override
    {
        const bool https = ctx.options.settingInt("webapi.https", 0) != 0;
        const std::string cert = ctx.options.setting("webapi.cert");
        const std::string key = ctx.options.setting("webapi.key");
        if (https && (cert.empty() || key.empty())) {
            ctx.log.info("webapi: https needs webapi.cert and webapi.key");
            return false;
        }
        Selector neverBack;
        if (!Selector::parse(ctx.options.setting("webapi.never_back", "none"), &neverBack)) {
            ctx.log.info("webapi: webapi.never_back is not a device selector");
            return false;
        }
        Selector slow;
        if (!Selector::parse(ctx.options.setting("webapi.slow", "none"), &slow)) {
            ctx.log.info("webapi: webapi.slow is not a device selector");
            return false;
        }
        Selector factoryTypes;
        if (!Selector::parse(ctx.options.setting("webapi.factory_types", "none"), &factoryTypes)) {
            ctx.log.info("webapi: webapi.factory_types is not a device selector");
            return false;
        }
        const int delayMs = static_cast<int>(ctx.options.settingInt("webapi.delay_ms", 0));
        const int restartMs = static_cast<int>(ctx.options.settingInt("webapi.restart_ms", 0));
        for (const auto& d : ctx.devices.snapshot()) {
            WebApiConfig cfg;
            // An activation over multicast sets the password the web login then checks.
            cfg.current_password = [table = &ctx.devices, index = size_t(d.index)] {
                const auto dev = table->get(index);
                return dev ? dev->password : std::string();
            };
            if (restartMs > 0) {
                cfg.restart_ms = neverBack.contains(d.index) ? 24 * 3600 * 1000 : restartMs;
                DeviceTable* table = &ctx.devices;
                const size_t index = d.index;
                cfg.on_restart = [table, index](bool down) {
                    table->update(index, [down](Device& dev) { dev.extra["down"] = down ? "1" : "0"; });
                };
            }
            cfg.on_state = [table = &ctx.devices, index = size_t(d.index)](const Json::Value& state) {
                table->update(index, [&state](Device& dev) {
                    if (state["device_name"].isString())
                        dev.name = state["device_name"].asString();
                    if (state["device_type"].isString())
                        dev.model = state["device_type"].asString();
                });
            };
            keepOneAccount(cfg, ctx.devices, d.index, PasswordRule::fromOptions(ctx.options));
            cfg.user = d.user;
            cfg.password = d.password;
            cfg.https = https;
            cfg.cert_file = cert;
            cfg.key_file = key;
            cfg.channels = d.channels;
            cfg.mac = d.macText();
            cfg.poll_wait_ms = static_cast<int>(ctx.options.settingInt("webapi.poll_ms", 300));
            // A device not activated waits for its first login until an activation gives it a
            // password (current_password).
            cfg.first_login = ctx.options.settingInt("webapi.first_login", 0) != 0;
            if (ctx.options.settingInt("webapi.cgi_media", 0) != 0) {
                cfg.cgi_media_port = d.mediaPort;
                // The page then also says whether the device waits for its first password.
                cfg.cgi_first_login = cfg.first_login || !d.activated;
            }
            cfg.iterations = static_cast<int>(ctx.options.settingInt("webapi.iterations", 1000));
            if (factoryTypes.contains(d.index))
                cfg.factory_types = {"restore_to_inactive", "restore_defaults", "factory_defaults"};
            auto dev = std::make_shared<WebApiDevice>(ctx.io, cfg);
            const std::string faults = ctx.options.setting("webapi.fault");
            for (size_t at = 0; at <= faults.size();) {
                const size_t end = std::min(faults.find(';', at), faults.size());
                std::string entry = faults.substr(at, end - at);
                at = end + 1;
                const size_t sel = entry.rfind('@');
                if (sel != std::string::npos) {
                    Selector who;
                    if (!Selector::parse(entry.substr(sel + 1), &who) || !who.contains(d.index))
                        continue;
                    entry.resize(sel);
                }
                applyFault(*dev, entry);
            }
            if (slow.contains(d.index))
                dev->set_answer_delay(delayMs);
            const std::string ip = ipv4Text(d.ipv4);
            if (!dev->start(ip, d.webPort)) {
                ctx.log.info("webapi: listen %s:%u failed; device skipped", ip.c_str(), d.webPort);
                continue;
            }
            byIndex_[d.index] = dev;
            devices_.push_back(std::move(dev));
        }
        follower_ = std::make_unique<AddressFollower>(ctx, [this](size_t index, const DevicePlace& now) {
            auto it = byIndex_.find(index);
            if (it != byIndex_.end())
                it->second->move_to(now.ip, now.webPort);
        });
        follower_->start();
        return true;
    }

    void stop() override
    {
        if (follower_)
            follower_->stop();
        follower_.reset();
        for (auto& d : devices_)
            d->stop();
        devices_.clear();
        byIndex_.clear();
    }

private:
    // One account per device, whatever the road: the web API's password change meets the family's
    // rule, which the device publishes, and goes into the table, which the private road's login
    // follows.
    static void keepOneAccount(WebApiConfig& cfg, DeviceTable& table, size_t index, const PasswordRule& rule)
    {
        cfg.account_rules = rule.accountRulesJson();
        cfg.password_allowed = [&table, index, rule](const std::string& password) {
            const auto dev = table.get(index);
            return rule.allows(password, dev ? dev->user : std::string());
        };
        cfg.on_password = [&table, index](const std::string& password) {
            table.update(index, [&password](Device& d) { d.password = password; });
        };
    }

    static void applyFault(WebApiDevice& dev, const std::string& spec)
    {
        const size_t a = spec.find(':');
        if (spec.empty() || a == std::string::npos)
            return;
        const size_t b = spec.find(':', a + 1);
        const std::string kind = spec.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        const std::string arg = b == std::string::npos ? std::string() : spec.substr(b + 1);
        static const std::pair<const char*, WebFault> kinds[] = {{"stall", WebFault::stall},
                                                                 {"500", WebFault::status500},
                                                                 {"refuse", WebFault::refuse},
                                                                 {"notjson", WebFault::not_json},
                                                                 {"redirect", WebFault::redirect}};
        for (const auto& k : kinds)
            if (kind == k.first)
                dev.set_fault(spec.substr(0, a), k.second, arg);
    }

    std::vector<std::shared_ptr<WebApiDevice>> devices_;
    std::map<size_t, std::shared_ptr<WebApiDevice>> byIndex_;
    std::unique_ptr<AddressFollower> follower_;
};

}  // namespace

DEVSIM_PROTOCOL(WebApiProtocol, "webapi", "HTTP(S) JSON web API with login, event poll and record search")

}  // namespace devsim
