/*
 * Describes the shop's four classes to the metadata system, then adds database settings to them.
 * Each class is described by the same run of macros: the parent and each attribute's type and
 * visibility come after META_BLOCK1, each attribute is named again with its class after
 * META_BLOCK2, and META_BLOCK3 gives the class name and namespace. The types are registered
 * together at the end. describeMetadata looks the types up through TypeDesc, so those
 * registrations are what it reads.
 */
#include "shop.h"

#include "zorvmeta/metaSupport.h"

// Customer's parent is zorv::OidObject, and VipCustomer's parent is shop::Customer. VipCustomer
// therefore lists only the attribute it adds, discount.
META_BLOCK1(shop::Customer)
META_PARENT1(zorv::OidObject)
META_ATTR1(city, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(shop::Customer)
META_ATTR2(shop::Customer, city)
META_ATTR2(shop::Customer, name)
META_BLOCK3(shop::Customer, Customer, shop)
META_BLOCK4

META_BLOCK1(shop::VipCustomer)
META_PARENT1(shop::Customer)
META_ATTR1(discount, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(shop::VipCustomer)
META_ATTR2(shop::VipCustomer, discount)
META_BLOCK3(shop::VipCustomer, VipCustomer, shop)
META_BLOCK4

META_BLOCK1(shop::Product)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(code, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(price, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(title, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(shop::Product)
META_ATTR2(shop::Product, code)
META_ATTR2(shop::Product, price)
META_ATTR2(shop::Product, title)
META_BLOCK3(shop::Product, Product, shop)
META_BLOCK4

META_BLOCK1(shop::Order)
META_PARENT1(zorv::OidObject)
META_ATTR1(customer, zorv::DbPtr<shop::Customer>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(productCode, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(quantity, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(total, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(shop::Order)
META_ATTR2(shop::Order, customer)
META_ATTR2(shop::Order, productCode)
META_ATTR2(shop::Order, quantity)
META_ATTR2(shop::Order, total)
META_BLOCK3(shop::Order, Order, shop)
META_BLOCK4

META_REGISTER_TYPE(shop::Customer)
META_REGISTER_TYPE(shop::VipCustomer)
META_REGISTER_TYPE(shop::Product)
META_REGISTER_TYPE(shop::Order)

namespace shop {

// Sets properties on the registered types only; it opens no connection and touches no table.
void describeMetadata() {
    using zorv::TypeDesc;
    const zorv::Type& customer = TypeDesc<Customer>::getType();
    // Each string column gets its own length. Customer's name and city both get 40.
    customer.getAttribute("name")["db.type.length"].setIntValue(40);
    customer.getAttribute("city")["db.type.length"].setIntValue(40);
    const zorv::Type& product = TypeDesc<Product>::getType();
    product.getAttribute("code")["db.type.length"].setIntValue(16);
    // Product derives from zorv::DatabaseObject rather than OidObject. Its code attribute is
    // marked as the primary key so that Product has a key.
    product.getAttribute("code").setFeature("db.primaryKey");
    product.getAttribute("title")["db.type.length"].setIntValue(60);
    const zorv::Type& order = TypeDesc<Order>::getType();
    order["db.table"].setStringValue("Orders"); // ORDER is an SQL word
    // This is 16, the same as Product.code. An order therefore has room for any product code it
    // refers to.
    order.getAttribute("productCode")["db.type.length"].setIntValue(16);
}

} // namespace shop
