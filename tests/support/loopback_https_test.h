#pragma once
// A test fixture with the fixture server behind TLS on loopback, whose
// authority the client under test is to trust.

#include <gtest/gtest.h>

#include "tests/support/tls_front.h"

namespace tavelin::test {

class LoopbackHttpsTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto https = LoopbackHttps::start();
        ASSERT_TRUE(https.has_value()) << https.error().message;
        https_ = std::move(*https);
        server_ = https_->server.get();
        front_ = https_->front.get();
        certificates_ = https_->certificates;
    }

    std::unique_ptr<LoopbackHttps> https_;
    FixtureServer* server_ = nullptr;
    TlsFront* front_ = nullptr;
    TestCertificates certificates_;
};

}  // namespace tavelin::test
