package com.acme.shop;

public interface PriceCalculator {
    int priceOf(Item item);
}
