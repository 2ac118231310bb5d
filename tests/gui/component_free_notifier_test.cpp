/*
 * Checks the notifier that reports the end of a QObject it watches. It is made from a component or
 * from a shared interface pointer, calls the last registered event once when the object is
 * destroyed, and then counts as no longer live. It does not keep the object alive, and either side
 * may be destroyed first.
 */
#include <gtest/gtest.h>

#include <QTimer>
#include <QWidget>
#include <stdexcept>
#include <vector>

#include "gui/component_free_notifier.h"

using orvid::gui::TComponentFreeNotifier;

namespace {
class Client {
public:
    // The virtual destructor makes the class polymorphic, which a runtime cast from the interface
    // to QObject requires.
    virtual ~Client() = default;
};
class QtClient : public QObject, public Client {};
class PlainClient : public Client {};
}  // namespace

TEST(FreeNotifier, DestroyingTheWatchedObjectCallsOnce) {
    auto* timer = new QTimer();
    std::vector<QObject*> senders;
    auto n = TComponentFreeNotifier::CreateFromComponent(timer, [&](QObject* s) { senders.push_back(s); });
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->live());
    EXPECT_EQ(n->client(), timer);
    // have_client picks the class from the variable's type and fills it only on a match.
    QTimer* t = nullptr;
    EXPECT_TRUE(n->have_client(t));
    EXPECT_EQ(t, timer);
    QObject* o = nullptr;
    EXPECT_TRUE(n->have_client(o)) << "an ancestor class";
    QWidget* w = nullptr;
    EXPECT_FALSE(n->have_client(w)) << "an unrelated class";
    EXPECT_EQ(w, nullptr);

    // Kept for its address alone; after the delete it is compared and never followed.
    QObject* const was = timer;
    delete timer;
    EXPECT_EQ(senders, std::vector<QObject*>{was});
    EXPECT_FALSE(n->live());
    EXPECT_EQ(n->client(), nullptr);
    EXPECT_FALSE(n->have_client(o));
}

TEST(FreeNotifier, EventlessAndReplacedEvents) {
    auto* a = new QObject();
    TComponentFreeNotifier quiet(a);
    delete a;
    EXPECT_FALSE(quiet.live()) << "no event, still idle afterwards";

    auto* b = new QObject();
    int first = 0, second = 0;
    auto n = TComponentFreeNotifier::CreateFromComponent(b, [&](QObject*) { ++first; });
    // Replaces the event given at creation instead of adding to it, so the first counter stays 0.
    n->register_notification([&](QObject*) { ++second; });
    delete b;
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1) << "the last registered event is called";

    auto* c = new QObject();
    auto raising = TComponentFreeNotifier::CreateFromComponent(c, [](QObject*) { throw std::runtime_error("x"); });
    delete c;  // must not escape the object's destructor
    EXPECT_FALSE(raising->live()) << "cleared also when the event raises";
}

TEST(FreeNotifier, FreeingTheNotifierFirst) {
    auto* a = new QObject();
    int calls = 0;
    auto n = TComponentFreeNotifier::CreateFromComponent(a, [&](QObject*) { ++calls; });
    // With the notifier gone, deleting the object must not reach its event any more.
    n.reset();
    delete a;
    EXPECT_EQ(calls, 0);
}

TEST(FreeNotifier, EmptySources) {
    EXPECT_EQ(TComponentFreeNotifier::CreateFromComponent(nullptr, [](QObject*) {}), nullptr);
    EXPECT_EQ(TComponentFreeNotifier::CreateFromInterface(std::shared_ptr<Client>(), [](QObject*) {}), nullptr);
    std::shared_ptr<Client> plain = std::make_shared<PlainClient>();
    EXPECT_EQ(TComponentFreeNotifier::CreateFromInterface(plain, [](QObject*) {}), nullptr)
        << "an interface whose object is no QObject";

    auto qt = std::make_shared<QtClient>();
    std::shared_ptr<Client> iface = qt;
    int calls = 0;
    auto n = TComponentFreeNotifier::CreateFromInterface(iface, [&](QObject*) { ++calls; });
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->client(), static_cast<QObject*>(qt.get()));
    // The object survives this, as qt still owns it. It dies at the next reset, and the single
    // call shows that the notifier held no share of its own.
    iface.reset();
    qt.reset();
    EXPECT_EQ(calls, 1);
}
