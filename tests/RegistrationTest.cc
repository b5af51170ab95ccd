// The test case as the framework's runner finds it: through the class map, by class name. This
// executable carries the program's own source file, its entry point renamed, so the registration
// under test is the program's.

#include <drogon/DrClassMap.h>
#include <drogon/DrObject.h>
#include <drogon/drogon_test.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{
const std::string className = "drtest__BasicTest";

std::unique_ptr<drogon::DrObjectBase> newTestObject(const std::string &name = className)
{
    return std::unique_ptr<drogon::DrObjectBase>(drogon::DrClassMap::newObject(name));
}

TEST(Registration, theOnlyTestCaseClassIsBasicTest)
{
    std::vector<std::string> testClasses;
    for (const auto &name : drogon::DrClassMap::getAllClassName())
    {
        if (name.rfind("drtest__", 0) == 0)
            testClasses.push_back(name);
    }
    EXPECT_EQ(testClasses, std::vector<std::string>{className});
}

TEST(Registration, frameworkClassesStandBesideIt)
{
    const auto names = drogon::DrClassMap::getAllClassName();
    for (const auto &expected : {"drogon::plugin::RealIpResolver",
                                 "drogon::plugin::AccessLogger",
                                 "drogon::plugin::SecureSSLRedirector",
                                 "drogon::NotFound",
                                 "drogon::LocalHostFilter",
                                 "drogon::IntranetIpFilter"})
    {
        EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected;
    }
}

TEST(Registration, eachCallMakesANewTestObject)
{
    const auto first = newTestObject();
    const auto second = newTestObject();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->className(), className);
    // The name is computed once and shared, never copied per object.
    EXPECT_EQ(&first->className(), &second->className());
}

TEST(Registration, isClassMatchesTheWholeClassNameOnly)
{
    const auto object = newTestObject();
    ASSERT_NE(object, nullptr);
    const struct
    {
        std::string name;
        bool matches;
    } cases[] = {
        {"drtest__BasicTest", true},
        {"BasicTest", false},
        {"drtest__basictest", false},
        {"drtest__BasicTesT", false},
        {"drtest__BasicTest ", false},
        {" drtest__BasicTest", false},
        {"drtest__", false},
        {"", false},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(object->isClass(c.name), c.matches) << '"' << c.name << '"';
    }
}

TEST(Registration, theObjectIsATestCaseNamedBasicTest)
{
    auto object = newTestObject();
    ASSERT_NE(object, nullptr);
    auto *testCase = dynamic_cast<drogon::test::TestCase *>(object.get());
    ASSERT_NE(testCase, nullptr);
    EXPECT_EQ(testCase->name(), "BasicTest");
    // Deleting through the other base must run the whole destructor too; the memory checkers
    // see to the rest.
    object.release();
    delete testCase;
}

TEST(Registration, unknownNamesMakeNothing)
{
    for (const auto &name :
         {"BasicTest", "drtest__basictest", "drtest__BasicTest ", "drtest__", ""})
    {
        EXPECT_EQ(newTestObject(name), nullptr) << '"' << name << '"';
    }
}

TEST(Registration, destroyingATestObjectKeepsTheEntry)
{
    newTestObject().reset();
    EXPECT_NE(newTestObject(), nullptr);
}
}  // namespace
