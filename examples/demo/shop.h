// The demo's domain: customers (some of them VIPs), products identified by a
// code, and orders that point at their customer.
#pragma once

#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"

namespace shop {

class Customer : public zorv::OidObject {
public:
    zorv::EString name;
    zorv::EString city;
};

class VipCustomer : public Customer {
public:
    zorv::ENumber<double> discount;
};

class Product : public zorv::DatabaseObject {
public:
    zorv::EString code; // the key
    zorv::EString title;
    zorv::ENumber<double> price;
};

class Order : public zorv::OidObject {
public:
    zorv::DbPtr<Customer> customer;
    zorv::EString productCode;
    zorv::ENumber<int> quantity;
    zorv::ENumber<double> total;
};

// Sets the domain's metadata when the library starts.
void describeMetadata();

} // namespace shop
