#!/usr/bin/env bash
# Prints the mixed load on the demo town as request frames (windows-1251,
# each request one line and an empty line): four text searches, then one
# 512 x 384 picture of the town's middle at a metre a pixel, with all four
# layers. The balancer test, the PostGIS fail-over test and bench/scale use it.
set -euo pipefail
{
  for filter in "ленина 5" "садовая" "школа" "мира 12"; do
    printf '<Search DbName="demo" Filter="%s"/>\r\n\r\n' "$filter"
  done
  printf '<MakeImage DbName="demo" Format="PNG" Width="512" Height="384" DPI="96" ZoomScale="0.000264583" '
  printf 'CenterX="6200300" CenterY="400300"><Paint><layer oid="districts"/><layer oid="streets"/>'
  printf '<layer oid="buildings"/><layer oid="pois"/></Paint></MakeImage>\r\n\r\n'
} | iconv -f UTF-8 -t CP1251
