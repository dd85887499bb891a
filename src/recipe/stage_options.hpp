#pragma once

#include <array>
#include <span>
#include <string_view>

// The stage types a recipe may name and the options each of them reads: the one declaration
// that the recipe check and the builder's stage table both go by.
namespace vantrel {

// Stage type texts, matched exactly (letter case counts).
inline constexpr std::string_view kAptStage = "org.osbuild.debian.apt";
inline constexpr std::string_view kSourcesStage = "org.osbuild.debian.sources";
inline constexpr std::string_view kUsersStage = "org.osbuild.debian.users";
inline constexpr std::string_view kLocaleStage = "org.osbuild.debian.locale";
inline constexpr std::string_view kTimezoneStage = "org.osbuild.debian.timezone";
inline constexpr std::string_view kOSTreeStage = "org.osbuild.debian.ostree";
inline constexpr std::string_view kOSTreeBootStage = "org.osbuild.debian.ostree_boot";
inline constexpr std::string_view kOSTreeDeployStage = "org.osbuild.ostree_deploy";
inline constexpr std::string_view kQEMUStage = "org.osbuild.qemu";

// The image formats that the QEMU stage makes and that `output.formats` may name.
inline constexpr std::array<std::string_view, 4> kImageFormats = {"raw", "qcow2", "vmdk", "vdi"};

// The form a stage expects of an option, and what happens to a value of another form.
enum class OptionForm {
  Text,      // another form counts as absent
  Boolean,   // another form counts as absent (false)
  TextList,  // another form counts as absent; items that are not text are skipped
  Users,     // the users document (a mapping or null); another form fails the stage
  NoEffect,  // accepted, never read
};

// What an option's text must be, beyond its form.
enum class OptionValues {
  Any,
  ImageFormat,  // one of kImageFormats (each item of a list)
  Size,         // the size grammar
};

struct OptionDecl {
  std::string_view Key;
  OptionForm Form;
  OptionValues Values = OptionValues::Any;
  std::string_view Note = {};  // NoEffect: why the option does nothing
};

struct StageDecl {
  std::string_view Type;
  std::span<const OptionDecl> Options;
};

// Every stage type, in the order the stage table lists them.
std::span<const StageDecl> StageDecls();

// The declaration of `type`, or nullptr when no stage has that exact type.
const StageDecl* FindStageDecl(std::string_view type);

// The declaration of option `key` of `stage`, or nullptr when the stage does not read it.
const OptionDecl* FindOptionDecl(const StageDecl& stage, std::string_view key);

}  // namespace vantrel
