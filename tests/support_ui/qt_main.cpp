// The main of the widget tests: an offscreen QApplication (unless a platform is chosen), plain
// windows instead of maximised ones, then every test.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    // The till starts its customer display as its own program with this switch; in a test that
    // program is the test binary, which would run every test again and start displays of its own
    // without end. Started so, it leaves at once.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--customer-display") == 0) return 0;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TAVRIN_WINDOW_NORMAL", "1", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
