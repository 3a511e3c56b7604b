/*
 * Tests the customer service: the walk-in customer each organisation has, listing and searching,
 * creating and editing, price lists, purchase history and the list with balances that the
 * customers screen shows. Customers belong to an organisation, and a row of another one must
 * behave as if it did not exist. Tests that look at the sync queue pair the terminal first, while
 * set-up rows are stored in ways that keep them out of the queue. Where a result has to survive
 * the end of a session, or be seen by a second one, the test splits its work over several
 * in_session calls.
 */
#include "tavrin/services/customers.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/utils/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
namespace customers = tavrin::services::customers;
namespace models = tavrin::db::models;
using db::Record;
using db::Session;
using tavrin::testing::make_paired_terminal;
namespace tt = tavrin::testing;

// An ordinary cashier, whose rights are enough to create and edit customers as long as no price
// list is chosen.
domain::SessionUser user_of(Session& s, std::int64_t org_id) { return tt::stored_user_of_org(s, org_id, "cashier", "clerk"); }
// Choosing a customer's price list is a pricing right.
domain::SessionUser pricing_user_of(Session& s, std::int64_t org_id) {
    return tt::stored_user_of_org(s, org_id, "manager", "boss");
}
// Keeps the order of the rows, so comparing the result checks sorting as well as membership.
std::vector<std::string> names_of(const std::vector<Record>& rows) { return tt::texts_of(rows, "name"); }

// Stored directly in the table. The name is derived from the code, so "vip" gives "List vip",
// which the screen list test expects to read back.
std::int64_t add_price_list(Session& s, std::int64_t org_id, const std::string& code) {
    const db::QueueNothing fixture(s);  // rows a paired till already had, not writes to queue
    return db::insert(s, models::price_list(),
                      Record{{"organization_id", org_id}, {"code", code}, {"name", std::string("List ") + code}})
        .id();
}

// Runs the call and turns a CustomerError into its code, or gives "none" if nothing is thrown.
// Another kind of exception passes through and fails the test instead of being taken for a
// refusal.
std::string code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const customers::CustomerError& e) {
        return e.code();
    }
    return "none";
}

class CustomersTest : public tavrin::testing::DbTest {
protected:
    // GoogleTest builds a new fixture object for each test, so each one gets its own data
    // directory, and a terminal paired in one test is not seen by the next.
    tavrin::testing::ScopedDataDir data_;
};

TEST_P(CustomersTest, WalkInIsMadeOncePerOrganisationAndNotQueued) {
    // Pairing comes first, or the empty queue at the end would prove nothing: an unpaired till has
    // no reason to queue.
    make_paired_terminal();
    in_session([](Session& s) {
        const std::int64_t a = tt::add_synced_org(s, "A");
        const std::int64_t b = tt::add_synced_org(s, "B");
        try {
            // get_walk_in just looks up; it throws when the row is missing and leaves the making
            // to ensure_walk_in.
            customers::get_walk_in(s, a);
            ADD_FAILURE() << "no walk-in customer yet";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "walk-in customer missing");
        }

        const Record first = customers::ensure_walk_in(s, a);
        EXPECT_EQ(first.get_text("name"), "POS CUSTOMER");
        EXPECT_TRUE(first.get_bool("is_walk_in"));
        EXPECT_TRUE(first.get_bool("is_active"));
        // The second call finds the row by organisation and returns it unchanged.
        const Record again = customers::ensure_walk_in(s, a);
        EXPECT_EQ(again.id(), first.id());
        EXPECT_EQ(again.get_datetime("updated_at"), first.get_datetime("updated_at"));  // nothing changed

        // The walk-in of A does not serve B: each organisation gets its own row.
        const Record other = customers::ensure_walk_in(s, b);
        EXPECT_NE(other.id(), first.id());
        EXPECT_EQ(customers::get_walk_in(s, a).id(), first.id());
        EXPECT_EQ(customers::get_walk_in(s, b).id(), other.id());
        // Three calls for two organisations have made two rows.
        EXPECT_EQ(db::select(s, models::customer(), "is_walk_in = ?", {true}).size(), 2u);
        EXPECT_EQ(sync::pending_count(s), 0);
    });
}

// Two tills starting together on one database: the second waits for the first and finds its
// walk-in customer instead of adding another.
TEST_P(CustomersTest, ConcurrentStartUpsMakeOneWalkIn) {
    // Stored in a session of its own, so that it is committed and the second connection can see
    // it.
    const std::int64_t org = in_session([](Session& s) { return tt::add_synced_org(s, "Shop"); });
    // A separate engine gives the second till its own connection; sharing the first would not make
    // the two compete.
    auto other_till = database().open_engine();
    std::int64_t second = 0;
    // Declared outside the session because the thread has to outlive it. Joining inside would
    // hang: the second till waits for the first session to end, and that session would be waiting
    // for the thread.
    std::thread till;
    const std::int64_t first = in_session([&](Session& s) {
        // Runs before the thread starts, so the first till has made its walk-in but not yet
        // committed it when the second one asks.
        const std::int64_t id = customers::ensure_walk_in(s, org).id();
        till = std::thread([&] {
            second = db::session_scope(*other_till, [&](Session& s2) { return customers::ensure_walk_in(s2, org).id(); });
        });
        // Gives the second till time to reach its wait while this session is still open. The pause
        // makes the overlap likely; the expected result is the same without it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return id;
    });
    // The first session is over by now, so the second can finish. Joining also makes it sound to
    // read `second`, which the other thread wrote.
    till.join();
    EXPECT_EQ(second, first);
    in_session([&](Session& s) {
        EXPECT_EQ(db::select(s, models::customer(), "organization_id = ?", {org}).size(), 1u);
    });
}

// Start-up restores the fixed name when the stored one differs. Blanks at the ends are ignored in
// that comparison but case is not, so "pos customer" is replaced while "  POS CUSTOMER " stays as
// it is.
TEST_P(CustomersTest, WalkInGetsItsFixedNameBack) {
    struct Case {
        std::string stored;
        std::string want;
    } cases[] = {
        {"Someone", "POS CUSTOMER"},
        {"pos customer", "POS CUSTOMER"},
        {"  POS CUSTOMER ", "  POS CUSTOMER "},  // blanks around it are not a different name
    };
    in_session([&](Session& s) {
        for (const Case& c : cases) {
            // A new organisation for each case, because there is one walk-in to an organisation
            // and the cases would otherwise share a row.
            const std::int64_t org = tt::add_synced_org(s, "Shop " + c.stored);
            const Record walk_in = customers::ensure_walk_in(s, org);
            // Changes the name directly in the table, so that ensure_walk_in meets it as something
            // already stored.
            db::update(s, models::customer(), walk_in.id(), Record{{"name", c.stored}});
            // Checks the returned record here and the stored row next: a name corrected in just
            // one of them would not do.
            EXPECT_EQ(customers::ensure_walk_in(s, org).get_text("name"), c.want) << c.stored;
            EXPECT_EQ(db::get(s, models::customer(), walk_in.id())->get_text("name"), c.want) << c.stored;
        }
    });
}

// The till reads the walk-in on every open: a read, never the write that makes or renames it.
TEST_P(CustomersTest, ReadingTheWalkInWritesNothing) {
    // The set-up needs write access, so it runs in its own session and hands the ids to the read
    // session below.
    const auto [org, bare, walk_in_id] = in_session([](Session& s) {
        const std::int64_t shop = tt::add_synced_org(s, "Shop");
        const std::int64_t id = customers::ensure_walk_in(s, shop).id();
        db::update(s, models::customer(), id, Record{{"name", "Balcão"}});
        // The second organisation has no walk-in, to show what reading gives in that case.
        return std::tuple{shop, tt::add_synced_org(s, "Not set up"), id};
    });
    in_session(
        [&](Session& s) {
            const customers::Customer stored = customers::read_walk_in(s, org);
            EXPECT_EQ(stored.id, walk_in_id);
            EXPECT_EQ(stored.name, "Balcão");  // as stored: only start-up gives the name back
            const customers::Customer unsaved = customers::read_walk_in(s, bare);
            // Id 0 marks a customer that is not stored. The caller gets the fixed name and the
            // walk-in flag to show, and no row is made.
            EXPECT_EQ(unsaved.id, 0);
            EXPECT_EQ(unsaved.name, "POS CUSTOMER");
            EXPECT_TRUE(unsaved.is_walk_in);
        },
        db::Access::read);
    // Looks at the tables in a new session: the changed name is still there, and the organisation
    // without a walk-in still has no customers.
    in_session([&](Session& s) {
        EXPECT_EQ(db::get(s, models::customer(), walk_in_id)->get_text("name"), "Balcão");
        EXPECT_TRUE(db::select(s, models::customer(), "organization_id = ?", {bare}).empty());
    });
}

// Search matches part of the name, phone or e-mail, within one organisation and among active
// customers that are not deleted. The rows are chosen so that each case below fails if one of
// these rules is dropped.
TEST_P(CustomersTest, ListFiltersSearchesAndOrders) {
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const std::int64_t other = tt::add_synced_org(s, "Other");
        const auto user = user_of(s, org);
        customers::ensure_walk_in(s, org);
        customers::create_customer(s, user, {.name = "Zeca", .phone = "+258 84 100", .email = "zeca@mail.co"});
        // The address holds "100_A", which no searched field of any customer does, so the "100_a"
        // case finds nothing unless addresses are searched.
        customers::create_customer(s, user, {.name = "Ana", .email = "ANA@Shop.co", .address = "Rua 100_A"});
        // This name and the next differ in what follows "50", which tells a literal percent sign
        // from a wildcard; the tax id does for that field what the address above does for its own.
        customers::create_customer(s, user, {.name = "Bruno 50%", .tax_id = "400100"});
        customers::create_customer(s, user, {.name = "Bruno 50 x"});
        const Record idle = customers::create_customer(s, user, {.name = "Idle"});
        // A new customer starts active, so switching one off takes an update.
        customers::update_customer(s, user, idle.id(), {.is_active = false});
        const Record gone = customers::create_customer(s, user, {.name = "Gone"});
        db::soft_delete(s, models::customer(), gone.id());
        // The name contains "ana", so the search for it would return two rows if the organisation
        // were not checked.
        customers::create_customer(s, user_of(s, other), {.name = "Anabela"});

        // Names come out in order, with "Bruno 50 x" before "Bruno 50%" because a blank sorts
        // before the percent sign. With wildcards, "50%" would find both Brunos and "o 5_" would
        // find them too.
        struct Case {
            std::string query;
            bool walk_in;
            std::vector<std::string> want;
        } cases[] = {
            {"", false, {"Ana", "Bruno 50 x", "Bruno 50%", "Zeca"}},
            {"  ", true, {"Ana", "Bruno 50 x", "Bruno 50%", "POS CUSTOMER", "Zeca"}},
            {" ana ", false, {"Ana"}},       // trimmed, any case; not the other shop's Anabela
            {"shop.CO", false, {"Ana"}},     // e-mail
            {"84 100", false, {"Zeca"}},     // phone
            {"100_a", false, {}},            // the address is not searched
            {"400100", false, {}},           // nor the tax id
            {"50%", false, {"Bruno 50%"}},   // a typed % is a percent sign, not a wildcard
            {"o 5_", false, {}},             // and _ an underscore
            {"idle", false, {}},             // inactive
            {"gone", false, {}},             // deleted
        };
        for (const Case& c : cases) {
            EXPECT_EQ(names_of(customers::list_customers(s, org, c.query, c.walk_in)), c.want)
                << "'" << c.query << "'";
        }

        // Case and accents fold alike on both backends, in the name as in the e-mail.
        const std::int64_t third = tt::add_synced_org(s, "Third");
        customers::create_customer(s, user_of(s, third), {.name = "ÁLVARO CÔRTE", .email = "Álvaro@Mail.co"});
        customers::create_customer(s, user_of(s, third), {.name = "Ângela"});
        // "lvaro c" starts inside the first name and runs into the second, so matching is not tied
        // to the start of a word.
        for (const char* q : {"álvaro", "ALVARO", "côrte", "corte", "lvaro c", "alvaro@mail"}) {
            EXPECT_EQ(names_of(customers::list_customers(s, third, q, false)),
                      std::vector<std::string>{"ÁLVARO CÔRTE"})
                << q;
        }
        EXPECT_EQ(names_of(customers::list_customers(s, third, "ANGELA", false)), std::vector<std::string>{"Ângela"});

        // The walk-in customer is listed only while active.
        customers::update_customer(s, user, customers::get_walk_in(s, org).id(), {.is_active = false});
        // The query matches the name and walk-ins are asked for, so being inactive is what leaves
        // the row out.
        EXPECT_EQ(customers::list_customers(s, org, "pos", true).size(), 0u);
    });
}

// The limit is moved into the range 1 to 200 rather than refused.
TEST_P(CustomersTest, ListLimitIsHeldBetweenOneAndTwoHundred) {
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        // One row more than the ceiling, so that a list held to 200 differs from a list of
        // everything.
        for (int i = 0; i < 201; ++i) {
            std::string name(1, 'C');  // built apart: GCC 12 warns falsely (-Wrestrict) on "C" + string at -O3
            name += std::to_string(1000 + i);
            // Stored directly, as just the number of rows matters here.
            db::insert(s, models::customer(), Record{{"organization_id", org}, {"name", name}});
        }
        // 0 and -5 are raised to 1 and 500 is lowered to 200; 3 and 200 lie in the range and pass
        // unchanged.
        struct Case {
            int limit;
            std::size_t want;
        } cases[] = {{0, 1}, {-5, 1}, {3, 3}, {200, 200}, {500, 200}};
        for (const Case& c : cases) {
            EXPECT_EQ(customers::list_customers(s, org, "", false, c.limit).size(), c.want) << c.limit;
        }
        // 50 is what a caller gets without naming a limit.
        EXPECT_EQ(customers::list_customers(s, org).size(), 50u);
    });
}

// create_customer trims the texts it is given, except the notes, while update_customer stores them
// untouched. All the changes to one customer end up as a single entry in the queue.
TEST_P(CustomersTest, CreateTrimsAndUpdateStoresAsPassed) {
    make_paired_terminal();
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        // Needs the pricing right, since the customer is created with a price list.
        const auto user = pricing_user_of(s, org);
        // The helper keeps the price list out of the queue, so that the last check sees nothing
        // but the customer.
        const std::int64_t list = add_price_list(s, org, "VIP");
        const Record c = customers::create_customer(s, user,
                                                    {.name = "  Maria  ",
                                                     .phone = " 84 ",
                                                     .email = " m@x.co ",
                                                     .address = " Rua 1 ",
                                                     .tax_id = " 123 ",
                                                     .notes = " keep ",
                                                     .price_list_id = list});
        EXPECT_EQ(c.get_text("name"), "Maria");
        EXPECT_EQ(c.get_text("phone"), "84");
        EXPECT_EQ(c.get_text("email"), "m@x.co");
        EXPECT_EQ(c.get_text("address"), "Rua 1");
        EXPECT_EQ(c.get_text("tax_id"), "123");
        // Notes are free text and keep their blanks.
        EXPECT_EQ(c.get_text("notes"), " keep ");
        EXPECT_EQ(c.get_opt_int("price_list_id"), list);
        EXPECT_EQ(c.get_int("organization_id"), org);
        EXPECT_FALSE(c.get_bool("is_walk_in"));
        EXPECT_TRUE(c.get_bool("is_active"));
        EXPECT_EQ(c.get_int("open_balance_minor"), 0);

        // Unset fields stay; a set but empty price list removes it.
        const Record u = customers::update_customer(s, user, c.id(), {.name = "  Maria  ", .price_list_id = std::optional<std::int64_t>{}});
        EXPECT_EQ(u.get_text("name"), "  Maria  ");
        EXPECT_EQ(u.get_text("phone"), "84");
        EXPECT_FALSE(u.get_opt_int("price_list_id"));
        const Record v = customers::update_customer(s, user, c.id(), {.price_list_id = list});
        EXPECT_EQ(v.get_opt_int("price_list_id"), list);
        // Changing the phone alone must not touch the price list that was just put back.
        EXPECT_EQ(customers::update_customer(s, user, c.id(), {.phone = "85"}).get_opt_int("price_list_id"), list);

        // A deleted customer can still be changed.
        db::soft_delete(s, models::customer(), c.id());
        EXPECT_EQ(customers::update_customer(s, user, c.id(), {.notes = "n"}).get_text("notes"), "n");

        // Creation and four updates have been made by now; the queue holds one entry for the
        // customer, not one for each change.
        const auto pending = sync::fetch_pending(s);
        ASSERT_EQ(pending.size(), 1u);  // one pending row per record
        EXPECT_EQ(pending[0].entity, "customers");
        EXPECT_EQ(pending[0].public_id, c.get_text("public_id"));
    });
}

// The form saves a new and an edited customer through one shape: typed texts are stored alike.
TEST_P(CustomersTest, TheFormSaveStoresTypedTextsAlikeOnCreateAndEdit) {
    // save_customer is compared with itself: the same typed values go in once as a new customer
    // and once over an existing one, and the stored texts must agree.
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const auto user = user_of(s, org);
        // The second entry has an e-mail of blanks alone and a tax id wrapped in a tab and a line
        // break, so trimming has to cover more than spaces around a word.
        const std::vector<customers::NewCustomer> typed = {
            {.name = "  Maria  ", .phone = " 84 ", .email = " m@x.co ", .address = " Rua 1 ", .tax_id = " 123 ", .notes = " keep "},
            {.name = "Ana", .phone = "", .email = "   ", .address = "", .tax_id = "\t9\n", .notes = ""},
        };
        for (const auto& c : typed) {
            // Adds the customer's name to failure messages, which would otherwise not tell the two
            // passes apart.
            SCOPED_TRACE(c.name);
            // No id means create; with an id, as two lines below, the same call edits that row.
            const Record made = customers::save_customer(s, user, std::nullopt, c, false);
            // Starts with a different name and phone, so the edit has something to replace.
            const Record other = customers::save_customer(s, user, std::nullopt, {.name = "Outro", .phone = "1"}, false);
            const Record edited = customers::save_customer(s, user, other.id(), c, false);
            for (const char* column : {"name", "phone", "email", "address", "tax_id", "notes"})
                EXPECT_EQ(edited.get_text(column), made.get_text(column)) << column;
            // Equal texts could also mean that neither was trimmed, so the name is checked against
            // trimmed() as well.
            EXPECT_EQ(made.get_text("name"), tavrin::utils::text::trimmed(c.name));
        }
    });
}

// Another organisation's customer or price list gives the same "not_found" as an id that does not
// exist, so the answer does not reveal that the row is there.
TEST_P(CustomersTest, OtherOrganisationsRowsAreNotFound) {
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const std::int64_t other = tt::add_synced_org(s, "Other");
        // Holds the pricing right, so the refusals over price lists below come from the list
        // itself and not from a missing permission.
        const auto user = pricing_user_of(s, org);
        const Record mine = customers::create_customer(s, user, {.name = "Mine"});
        const Record theirs = customers::create_customer(s, user_of(s, other), {.name = "Theirs"});
        // Three lists that must be refused: one of another shop, one of this shop but deleted,
        // and, in the loop, an id that was never stored.
        const std::int64_t their_list = add_price_list(s, other, "X");
        const std::int64_t dead_list = add_price_list(s, org, "OLD");
        db::soft_delete(s, models::price_list(), dead_list);

        EXPECT_EQ(code_of([&] { customers::update_customer(s, user, theirs.id(), {.name = "Hacked"}); }), "not_found");
        EXPECT_EQ(code_of([&] { customers::update_customer(s, user, 999999, {.name = "x"}); }), "not_found");
        // The history takes the organisation as an argument and checks the customer against it
        // before listing sales.
        EXPECT_EQ(code_of([&] { customers::purchase_history(s, org, theirs.id()); }), "not_found");
        for (std::int64_t list : {their_list, dead_list, std::int64_t{999999}}) {
            // A valid new name goes along with the refused list; the check below that "Mine" is
            // unchanged shows that the update is not carried out in part.
            EXPECT_EQ(code_of([&] { customers::update_customer(s, user, mine.id(), {.name = "x", .price_list_id = list}); }),
                      "not_found")
                << list;
            EXPECT_EQ(code_of([&] { customers::create_customer(s, user, {.name = "New", .price_list_id = list}); }),
                      "not_found")
                << list;
        }
        // Nothing was written by the refused calls.
        EXPECT_EQ(db::get(s, models::customer(), theirs.id())->get_text("name"), "Theirs");
        EXPECT_EQ(db::get(s, models::customer(), mine.id())->get_text("name"), "Mine");
        EXPECT_EQ(db::select(s, models::customer(), "name = ?", {std::string("New")}).size(), 0u);
    });
}

// The history sorts by creation time and includes held and voided sales, but not deleted ones or
// those of other customers.
TEST_P(CustomersTest, PurchaseHistoryListsEveryStatusNewestFirst) {
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const auto user = user_of(s, org);
        // Sale rows refer to a location and a cashier, so both are stored first.
        const std::int64_t location =
            db::insert(s, models::location(), Record{{"organization_id", org}, {"name", std::string("Main")}}).id();
        const std::int64_t role = tt::role_id(s, "cashier");
        const std::int64_t cashier = db::insert(s, models::user(), Record{{"organization_id", org},
                                                                          {"role_id", role},
                                                                          {"username", std::string("caixa")},
                                                                          {"display_name", std::string("Caixa")},
                                                                          {"pin_hash", std::string("x")}})
                                         .id();
        const Record buyer = customers::create_customer(s, user, {.name = "Buyer"});
        const Record someone = customers::create_customer(s, user, {.name = "Someone"});
        // Ten hours back, so that the latest sale, five hours on, still lies in the past.
        const auto t0 = db::utcnow() - std::chrono::hours(10);
        // Stores a sale directly with a chosen creation time; `hours` is its distance from t0 and
        // so fixes its place in the list.
        auto sale = [&](const std::string& number, const std::string& status, int hours, std::int64_t customer) {
            return db::insert(s, models::sale(), Record{{"organization_id", org},
                                                        {"location_id", location},
                                                        {"number", number},
                                                        {"status", status},
                                                        {"cashier_id", cashier},
                                                        {"customer_id", customer},
                                                        {"created_at", t0 + std::chrono::hours(hours)}});
        };
        sale("S1", "completed", 1, buyer.id());
        sale("S2", "held", 3, buyer.id());
        sale("S3", "voided", 2, buyer.id());
        // At four hours this would be the buyer's newest sale, so it would come first if deleted
        // rows were not left out.
        db::soft_delete(s, models::sale(), sale("S4", "completed", 4, buyer.id()).id());
        sale("S5", "completed", 5, someone.id());

        auto numbers = [&](int limit) {
            std::vector<std::string> out;
            for (const Record& r : customers::purchase_history(s, org, buyer.id(), limit)) {
                out.push_back(r.get_text("number"));
            }
            return out;
        };
        // Ordered by hour, 3, 2 and 1, and not by insertion, which was S1, S2, S3.
        EXPECT_EQ(numbers(50), (std::vector<std::string>{"S2", "S3", "S1"}));
        EXPECT_EQ(numbers(2), (std::vector<std::string>{"S2", "S3"}));
        // A limit of 0 gives no rows here, unlike list_customers, which raises it to 1.
        EXPECT_TRUE(numbers(0).empty());
    });
}

// The customers screen's list: the stored balances as they are (nothing recomputed or written
// while they are current), computed and stored only while the stored figures are stale; the
// walk-in customer left out, the price list named, the base currency given.
TEST_P(CustomersTest, TheScreenListReadsTheStoredBalancesAndComputesOnlyStaleOnes) {
    namespace documents = tavrin::services::commercial_documents;
    // Declared outside the sessions because the first one fills them in and the later ones use
    // them.
    std::int64_t org = 0, ana = 0, bruno = 0, vip = 0;
    in_session([&](Session& s) {
        // Marks the balances as current before the customers exist; the assertion after this
        // session confirms that creating them leaves the mark in place.
        documents::mark_new_database_open_balances_current(s);
        org = tt::add_synced_org(s, "Shop");
        tt::add_currencies(s);
        // Made so that there is a walk-in to leave out: the two entries counted below are then Ana
        // and Bruno alone.
        customers::ensure_walk_in(s, org);
        vip = add_price_list(s, org, "vip");
        ana = customers::create_customer(s, pricing_user_of(s, org), {.name = "Ana", .price_list_id = vip}).id();
        bruno = customers::create_customer(s, user_of(s, org), {.name = "Bruno"}).id();
    });
    // Without this mark the next read would compute the balances, and the 900 stored below would
    // not survive to be checked.
    ASSERT_TRUE(in_session([](Session& s) { return documents::stored_open_balances_current(s); }));
    // A stored figure the documents do not back: read as stored, so nothing recomputed it.
    in_session([&](Session& s) { s.execute("UPDATE customers SET open_balance_minor = 900 WHERE id = ?", {ana}); });
    // Read access is enough while the balances are current, since nothing has to be stored.
    const auto current = in_session(
        [&](Session& s) { return customers::read_customer_list(s, org); }, db::Access::read);
    EXPECT_EQ(current.currency_code, "MZN");
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(current.entries.size(), 2u);
    EXPECT_EQ(current.entries[0].customer.id, ana);
    EXPECT_EQ(current.entries[0].customer.open_balance_minor, 900);
    EXPECT_EQ(current.entries[0].price_list_name, std::optional<std::string>("List vip"));
    EXPECT_EQ(current.entries[1].customer.id, bruno);
    // A customer without a price list has no name there at all.
    EXPECT_FALSE(current.entries[1].price_list_name);
    // Looks at the row itself, in a new session: reading the list did not alter it either.
    EXPECT_EQ(in_session([&](Session& s) { return tt::query_int(s, "SELECT open_balance_minor FROM customers WHERE id = ?", {ana}); }),
              900);

    // Stale figures are computed from the documents (none here) and stored.
    in_session([](Session& s) { documents::mark_stored_open_balances_stale(s); });
    // Opened without read access this time, because stale balances are stored as part of the read.
    const auto stale = in_session([&](Session& s) { return customers::read_customer_list(s, org); });
    ASSERT_EQ(stale.entries.size(), 2u);
    // Ana has no documents, so her computed balance is 0 and replaces the 900.
    EXPECT_EQ(stale.entries[0].customer.open_balance_minor, 0);
    // A new session finds the 0 in the table, so the figure was stored and not just returned.
    EXPECT_EQ(in_session([&](Session& s) { return tt::query_int(s, "SELECT open_balance_minor FROM customers WHERE id = ?", {ana}); }),
              0);
}

TAVRIN_DB_TEST_SUITE(CustomersTest);

}  // namespace
