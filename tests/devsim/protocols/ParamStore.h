// A device's parameter pages on a MediaSessionDevice: answers the list queries (211, and 217 for
// the default values) from stored records, keeps what a set (216) writes, refuses pages with an
// answer code, and answers the JSON parameter page (429) after a delay, as devices answer it late.
#pragma once

#include "MediaSessionDevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

struct StoredPage {
    std::vector<uint8_t> head;                  // empty: the 4-byte empty head block; the record of one-record pages
    std::vector<std::vector<uint8_t>> records;  // record c answers channel c
};

class ParamStore : public std::enable_shared_from_this<ParamStore> {
public:
    void attach(MediaSessionDevice& dev);

    void put(uint16_t page, StoredPage p);
    void put_default(uint16_t page, StoredPage p);
    StoredPage get(uint16_t page) const;
    // Every query and set of the page answered with this code (0: served again).
    void refuse(uint16_t page, uint16_t ack);
    // Only the sets of the page answered with this code (queries still served; 0: served again).
    void refuse_sets(uint16_t page, uint16_t ack);
    int sets(uint16_t page) const;
    // The pages of every set, in the order they arrived.
    std::vector<uint16_t> set_order() const;
    int queries(uint16_t page) const;
    // The request bodies of the page's queries (current and default values), as they arrived.
    std::vector<std::vector<uint8_t>> query_requests(uint16_t page) const;
    // Called (on the device's I/O thread, no lock held) with the page as stored after every
    // accepted set of it: the device acting on what was written.
    void on_stored(uint16_t page, std::function<void(const StoredPage&)> fn);

    // The cameras a recorder finds (310): the records of every answer, one after the other.
    void put_search(std::vector<std::vector<uint8_t>> records);

    // The log search (328): the body of every answer, and the conditions it was asked.
    void set_log_answer(std::vector<uint8_t> body);
    std::vector<std::vector<uint8_t>> log_requests() const;

    // The parameter backup block (export 415, import 414): the content an export answers behind
    // its 40-byte head, and what the last import brought (name field and content).
    void set_backup(std::vector<uint8_t> content);
    std::vector<uint8_t> backup() const;
    std::string backup_name() const;
    int imports() const;

    // Page 429: the answer to every JSON query or set, sent `delay_ms` after the request.
    void set_json_answer(std::string answer, int delay_ms);
    std::vector<std::string> json_requests() const;

    // Every set of the page first goes through `fn` with the records it brings; a non-zero answer
    // code refuses it (the device's own checks of what is written).
    void check_sets(uint16_t page, std::function<uint16_t(const std::vector<std::vector<uint8_t>>&)> fn);

    // Called on the device's I/O thread after a set was stored, with the page as it now stands.
    void on_saved(std::function<void(uint16_t page, const StoredPage&)> fn);

private:
    bool on_query(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n,
                  bool defaults);
    bool on_set(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);
    bool on_json(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);

    boost::asio::io_context* io_ = nullptr;
    mutable std::mutex mu_;  // guards everything below
    std::map<uint16_t, StoredPage> pages_, defaults_;
    std::map<uint16_t, uint16_t> refused_, refused_sets_;
    std::map<uint16_t, int> sets_, queries_;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> query_requests_;
    std::map<uint16_t, std::function<void(const StoredPage&)>> listeners_;
    std::map<uint16_t, std::function<uint16_t(const std::vector<std::vector<uint8_t>>&)>> checks_;
    std::vector<uint16_t> set_order_;
    std::string json_answer_ = "{}";
    int json_delay_ms_ = 0;
    std::vector<std::string> json_requests_;
    std::vector<uint8_t> log_answer_;
    std::vector<uint8_t> backup_;
    std::string backup_name_;
    int imports_ = 0;
    std::vector<std::vector<uint8_t>> search_;
    std::vector<std::vector<uint8_t>> log_requests_;
    std::function<void(uint16_t, const StoredPage&)> saved_;
};

// The user accounts (page 505) as the device keeps them: the first user's password (the 32-byte
// field at 80 when set, else the 8-byte field at 8) becomes the media login's password whenever
// the page is saved, so a changed password is the one the next login needs.
void follow_user_passwords(ParamStore& store, MediaSessionDevice& dev);
// The password of a user record of page 505: the 32-byte field at 80 when set, else the 8-byte
// field at 8; empty for a record too short to hold them.
std::string user_record_password(const std::vector<uint8_t>& record);
// A page 505 of `users` records of 272 bytes behind its 48-byte head; user 0 is `name` with
// `password` in both password fields.
StoredPage user_page(const std::string& name, const std::string& password, size_t users = 2);

}  // namespace devsim
