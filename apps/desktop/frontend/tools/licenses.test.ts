import { describe, expect, it } from "vitest";
import { copyrightLines, copyrightParagraphs, debianLicence, licenceComments, packageOf } from "./licenses";

describe("the package a bundled module comes from", () => {
  it.each([
    ["a plain package", "/src/fe/node_modules/react/index.js", "react"],
    ["a scoped package", "/src/fe/node_modules/@xyflow/react/dist/esm/index.js", "@xyflow/react"],
    ["a nested copy", "/src/fe/node_modules/a/node_modules/@b/c/x.js", "@b/c"],
    ["a virtual proxy", "\0/src/fe/node_modules/react/index.js?commonjs-proxy", "react"],
    ["the program's own", "/src/fe/src/main.tsx", undefined],
  ])("%s", (_name, id, expected) => {
    expect(packageOf(id)).toBe(expected);
  });
});

describe("the copyright holders of a licence text", () => {
  it.each([
    ["(c) after the word", "MIT License\n\nCopyright (c) Meta Platforms, Inc. and affiliates.\n", ["Meta Platforms, Inc. and affiliates."]],
    ["the sign after the word", "Copyright © 2019 Paul Henschel\n", ["2019 Paul Henschel"]],
    ["a line starting with (C)", "(C) 2014 Vitaly Puzrin\n", ["2014 Vitaly Puzrin"]],
    ["several holders, one repeated", "Copyright 2010 A\nCopyright 2011 B\nCopyright 2010 A\n", ["2010 A", "2011 B"]],
    [
      "the licence's own wording is no holder",
      "Copyright 2016 X\n\nThe above copyright notice and this permission notice shall be included\n" +
        "copyright holders or contributors be liable\n",
      ["2016 X"],
    ],
  ])("%s", (_name, text, expected) => {
    expect(copyrightLines(text)).toEqual(expected);
  });
});

describe("Debian's spelling of a licence", () => {
  it.each([
    ["a single licence", "MIT", "MIT"],
    ["a bracketed conjunction", "(MIT AND Zlib)", "MIT and Zlib"],
    ["a choice", "MIT OR Apache-2.0", "MIT or Apache-2.0"],
  ])("%s", (_name, spdx, expected) => {
    expect(debianLicence(spdx)).toBe(expected);
  });
});

describe("the licence comments of a module", () => {
  it("keeps the marked ones and drops the others", () => {
    const source = [
      "/*! lib 1.0 | MIT */",
      "/** helper docs */",
      "/**\n * @license React\n * Copyright (c) Meta\n */",
      "/* @preserve keep me */",
      "// @license not a block comment",
      "const licensed = 1; /* just a note */",
    ].join("\n");
    expect(licenceComments(source)).toEqual([
      "/*! lib 1.0 | MIT */",
      "/**\n * @license React\n * Copyright (c) Meta\n */",
      "/* @preserve keep me */",
    ]);
  });
});

describe("the copyright paragraphs", () => {
  it("gives each package its files, holders and full licence text", () => {
    const text = copyrightParagraphs(
      [
        { name: "pako", version: "2.1.0", license: "(MIT AND Zlib)", copyright: ["2014 V", "2015 A"], text: "Line one\n\nLine two\n" },
        { name: "@s/p", version: "1.0.0", license: "ISC", copyright: [], text: "ISC text" },
      ],
      "fe/node_modules",
    );
    expect(text).toBe(
      [
        "Files: fe/node_modules/pako/*",
        "Comment: pako 2.1.0, bundled into the program's pages",
        "Copyright: 2014 V",
        " 2015 A",
        "License: MIT and Zlib",
        " Line one",
        " .",
        " Line two",
        "",
        "Files: fe/node_modules/@s/p/*",
        "Comment: @s/p 1.0.0, bundled into the program's pages",
        "Copyright: the authors of @s/p",
        "License: ISC",
        " ISC text",
      ].join("\n"),
    );
  });
});
