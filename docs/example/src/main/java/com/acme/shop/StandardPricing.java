package com.acme.shop;

public class StandardPricing implements PriceCalculator {
    private static final int TAX_PERCENT = 8;

    public int priceOf(Item item) {
        return item.cents() + item.cents() * TAX_PERCENT / 100;
    }
}
