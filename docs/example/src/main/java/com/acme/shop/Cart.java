package com.acme.shop;

import java.util.ArrayList;
import java.util.List;

public class Cart {
    private final List<Item> items = new ArrayList<>();

    public void addItem(Item item) {
        items.add(item);
    }

    public int totalPrice(PriceCalculator calculator) {
        int total = 0;
        for (Item item : items) {
            total += calculator.priceOf(item);
        }
        return total;
    }
}
