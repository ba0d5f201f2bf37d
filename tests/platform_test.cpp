// placeholder until the layer's own suite lands
